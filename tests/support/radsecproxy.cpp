/*
 * Makes a small PKI with the openssl program and runs radsecproxy on a configuration built as
 * text. RadSecCertificates works in its own temporary directory in a fixed order: the extensions
 * file, then the CAs, then the leaves, since each step reads files that the one before it left.
 * RadSecProxy writes its configuration from the paths and secret it is given, starts the process
 * and follows its log to decide whether it is up, needs another port or has failed.
 */
#include "support/radsecproxy.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "support/udp_queue.h"

namespace quorvane::testing {
namespace {

// The extensions of each kind of certificate, as `openssl req` and `openssl x509 -extfile`
// read them. A CA may only sign; a leaf may only be used for its side of a TLS handshake.
constexpr std::string_view kExtensions = R"([req]
distinguished_name = name
[name]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:nas.quorvane.test
)";

// Runs in `dir`, so the bare file names in `args` are found and written there. The first argument
// names the subcommand in the error, so `args` must not be empty.
void Openssl(const TempDir& dir, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.cwd = dir.Path();
  const ProcessResult r = RunProgram("openssl", options);
  if (r.exit_status != 0) {
    throw std::runtime_error(
        fmt::format("openssl {} failed: {}{}", options.args.front(), r.out, r.err));
  }
}

// Arguments to append to an `openssl req` command, which then writes a fresh key to `name`.key.
// The key is unencrypted, so openssl never stops to ask for a passphrase. The directory must
// already hold extensions.cnf.
std::vector<std::string> NewKey(const std::string& name) {
  return {"-noenc", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
          name + ".key", "-config", "extensions.cnf"};
}

// Leaves `name`.pem and `name`.key in `dir`, the two files that SignLeaf looks for when it is
// given the same name as its `ca`.
void MakeCa(const TempDir& dir, const std::string& name) {
  std::vector<std::string> args = {"req", "-x509", "-new", "-subj", "/CN=Quorvane RadSec " + name,
                                   "-days", "7", "-extensions", "ca", "-out", name + ".pem"};
  for (std::string& a : NewKey(name)) args.push_back(std::move(a));
  Openssl(dir, std::move(args));
}

// Signs `name`.pem (its key `name`.key) with the CA `ca`, with the extensions of `kind`.
TlsFiles SignLeaf(const TempDir& dir, const std::string& ca, const std::string& name,
               std::string_view common_name, const std::string& kind) {
  // The request carries only the subject and the public key; the extensions are added by the CA in
  // the next command, from the section called `kind`.
  std::vector<std::string> args = {"req", "-new", "-subj", fmt::format("/CN={}", common_name),
                                   "-out", name + ".csr"};
  for (std::string& a : NewKey(name)) args.push_back(std::move(a));
  Openssl(dir, std::move(args));
  // The first signature by a CA creates its serial file and later ones count on from it, so the
  // leaves of one CA get different serial numbers.
  Openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-CAserial", ca + ".srl", "-days", "7", "-extfile",
                "extensions.cnf", "-extensions", kind, "-out", name + ".pem"});
  // The last path is the CA this party trusts, not the one that signed it, so it does not depend
  // on `ca`.
  return {dir.Path() + "/" + name + ".pem", dir.Path() + "/" + name + ".key",
          dir.Path() + "/ca.pem"};
}

// A value as radsecproxy reads it: quoted, and "%" written as its hex escape, since "%"
// followed by two hex digits stands for that octet.
std::string Value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // A quote would end the value early and a newline would end its line. A backslash is refused
    // as well.
    if (c == '"' || c == '\\' || c == '\n') {
      throw std::invalid_argument("radsecproxy cannot take a value with a quote or a newline");
    }
    // For example a%41 is written as "a%2541", which radsecproxy reads back as a%41; left alone it
    // would become aA.
    out += c == '%' ? std::string("%25") : std::string(1, c);
  }
  return out + '"';
}

// The block's name, peer, is what the server block's "tls peer" line in RadSecProxyConfigText
// refers to. Doubled braces are fmt's escape for a single one.
std::string TlsBlock(const TlsFiles& tls) {
  return fmt::format(
      "tls peer {{\n"
      "  CACertificateFile {}\n"
      "  CertificateFile {}\n"
      "  CertificateKeyFile {}\n"
      "}}\n",
      Value(tls.ca), Value(tls.certificate), Value(tls.key));
}

}  // namespace

RadSecCertificates::RadSecCertificates() {
  // Must come first: every openssl command below reads this file.
  dir_.Write("extensions.cnf", std::string(kExtensions));
  MakeCa(dir_, "ca");
  MakeCa(dir_, "other-ca");
  server_ = SignLeaf(dir_, "ca", "server", "localhost", "server");
  client_ = SignLeaf(dir_, "ca", "client", kClientName, "client");
  stranger_ = SignLeaf(dir_, "other-ca", "stranger", kClientName, "client");
  other_ca_ = dir_.Path() + "/other-ca.pem";
}

// The TLS block goes in as an argument, already formatted, so its braces are not parsed again. The
// realm * sends requests for any realm to the one server.
std::string RadSecProxyConfigText(const RadSecProxyConfig& c, int port) {
  // The server block is named by its address, which radsecproxy matches against the
  // certificate's names.
  return fmt::format(
      "ListenUDP 127.0.0.1:{0}\n"
      "{1}"
      "client nas {{\n"
      "  host 127.0.0.1\n"
      "  type udp\n"
      "  secret {2}\n"
      "}}\n"
      "server 127.0.0.1 {{\n"
      "  port {3}\n"
      "  type tls\n"
      "  tls peer\n"
      "  secret radsec\n"
      "  certificateNameCheck {4}\n"
      "  statusServer {5}\n"
      "}}\n"
      "realm * {{\n"
      "  server 127.0.0.1\n"
      "}}\n",
      port, TlsBlock(c.tls), Value(c.secret), c.target_port,
      c.certificate_name_check ? "on" : "off", c.status_server ? "on" : "off");
}

// Only a port conflict leads to another attempt, with a new port and a rewritten configuration. A
// process that does not listen, or that logs no TLS connection, ends the loop at once.
RadSecProxy::RadSecProxy(RadSecProxyConfig config) : config_(std::move(config)) {
  std::string log;
  // A UDP port taken by another process meanwhile: radsecproxy binds it beside the other
  // socket (SO_REUSEADDR), as the kernel's table shows.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort(true);
    const std::string path = dir_.Write("radsecproxy.conf", RadSecProxyConfigText(config_, port_));
    ProcessOptions options;
    // With -f the process stays in the foreground and logs to standard error, where Log() reads
    // it.
    options.args = {"-f",
                    "-d",
                    std::to_string(config_.log_level),
                    "-c",
                    path,
                    "-i",
                    dir_.Path() + "/radsecproxy.pid"};
    child_ = std::make_unique<Child>("radsecproxy", options);
    if (!child_->WaitFor("listening for udp on 127.0.0.1:" + std::to_string(port_))) {
      log = Log();
      break;
    }
    // Counted only after the listening line, when the proxy's own socket is already bound: one
    // socket is the proxy's alone, two mean that datagrams could reach the other process instead.
    if (UdpSocketsOn(port_).size() != 1) {
      log = "another socket took the UDP port each time\n" + Log();
      continue;
    }
    if (child_->WaitFor("tlsconnect: TLS connection to ")) return;
    log = Log();
    break;
  }
  // Log() reads from child_, so the text for the error had to be copied before this.
  child_.reset();
  throw std::runtime_error("radsecproxy did not start:\n" + log);
}

// Members go in reverse order of declaration: child_ before dir_, which holds the configuration
// and PID file the process was given.
RadSecProxy::~RadSecProxy() = default;

std::string RadSecProxy::Log() const {
  std::string log = child_->Err();
  // An empty string is found at every position, so the loop below would insert the replacement
  // without end.
  if (config_.secret.empty()) return log;
  for (std::size_t at = 0; (at = log.find(config_.secret, at)) != std::string::npos;) {
    log.replace(at, config_.secret.size(), "<secret>");
  }
  return log;
}

// Matches the process's own output, before Log() replaces the secret in it.
bool RadSecProxy::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  return child_->WaitFor(text, limit);
}

}  // namespace quorvane::testing
