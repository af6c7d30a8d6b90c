/*
 * Turns a configuration file into a checked Config, and its client settings into the table that
 * UDP requests are matched with. ReadConfigFile binds each key to a field of a fresh Config and
 * lets the ini reader store into it. Validate then goes through the sections in a fixed order,
 * stops at the first error, and writes defaults into the same record, so code that uses the
 * settings should run after it. ClientsOf builds the client table from the record; Validate also
 * calls it, only to see whether it succeeds. The address lists of the Radius, Client and RadSec
 * sections all go through ParseClientList.
 */
#include "app/config.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/directory.h"
#include "base/ascii.h"
#include "base/quote.h"
#include "ini/reader.h"
#include "ldap/url.h"

namespace quorvane::app {
namespace {

constexpr std::int32_t kDefaultDuoTimeOut = 30;  // seconds

// For fixed texts: the message is taken as it stands, with no format placeholders. The returned
// std::unexpected converts to any std::expected whose error is Error, whatever its value type.
std::unexpected<Error> Invalid(const char* message) { return std::unexpected(Error(message)); }

// Adds the common prefix to a formatted detail. The format string is checked against its arguments
// at compile time, so it has to be a literal at the call.
template <typename... Args>
std::unexpected<Error> InvalidRadius(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error("Failed to validate RADIUS configuration - " +
                               fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
std::unexpected<Error> InvalidRadSec(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error("Failed to validate RadSec configuration - " +
                               fmt::format(format, std::forward<Args>(args)...)));
}

// A shared secret this short can be found offline from one request and its reply.
constexpr std::size_t kShortSecret = 12;

// Logs only and never fails validation. An empty secret is passed over in silence, since Validate
// decides separately whether one may be empty. The limit itself still warns: 12 octets do, 13 do
// not.
void WarnIfShort(const Logger& log, std::string_view what, const std::string& secret) {
  if (secret.empty() || secret.size() > kShortSecret) return;
  log.Printf(
      "Warning: the shared secret of {} is {} octets long; a secret of {} octets or fewer can be "
      "found offline from one request and its reply, so use 16 or more random ones",
      what, secret.size(), kShortSecret);
}

// A truth value that remembers whether the file set it.
ini::Field OptionalBoolField(std::string name, std::optional<bool>& target) {
  // The setter refers to `target`, which must therefore outlive the returned field, but holds its
  // own copy of `name`, which leaves the parameter free to be moved into the field below.
  ini::Setter set = [&target, name](bool blank,
                                    std::string_view value) -> std::expected<void, std::string> {
    // Parsing goes into a local first, so a value that BoolField refuses leaves `target` as it
    // was, unset if no earlier line set it.
    bool parsed = false;
    if (auto stored = ini::BoolField(name, parsed).set(blank, value); !stored) return stored;
    target = parsed;
    return {};
  };
  return {std::move(name), std::move(set)};
}

// Client section names a request log or a metric names the peers of other kinds by.
constexpr std::string_view kReservedClientNames[] = {"radsec", "default"};

}  // namespace

std::expected<radius::ClientNetworks, Error> ParseClients(const RadiusSection& radius) {
  return ParseClientList(radius.Clients, "Clients");
}

// Splits at commas and trims spaces and tabs around each entry. The first entry that Add refuses
// ends the parse with an error that quotes it, so a caller gets either the whole list or none of
// it.
std::expected<radius::ClientNetworks, Error> ParseClientList(std::string_view list,
                                                             std::string_view what) {
  radius::ClientNetworks clients;
  // A wholly blank list is not an error; it gives the empty set of networks. A list holding just a
  // comma is not blank and goes on to the loop.
  if (list.find_first_not_of(" \t") == std::string_view::npos) return clients;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string_view entry = list.substr(start, comma - start);
    const std::size_t first = entry.find_first_not_of(" \t");
    // A blank entry has no first character to cut from, so it becomes an empty view here; substr
    // would throw if given npos.
    entry = first == std::string_view::npos
                ? std::string_view()
                : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (auto added = clients.Add(entry); !added) {
      return InvalidRadius("{} entry {} is invalid: {}", what, Quote(entry), added.error());
    }
    start = comma + 1;
  }
  return clients;
}

std::expected<radius::ClientTable, Error> ClientsOf(const Config& config) {
  radius::ClientTable table;
  auto networks = ParseClients(config.Radius);
  if (!networks) return std::unexpected(networks.error());
  // The default client has an empty name and may have an empty secret, which Validate accepts only
  // when there are client sections.
  table.SetDefault({.name = {},
                    .secret = config.Radius.Secret,
                    .require_message_authenticator = config.Radius.RequireMessageAuthenticator,
                    .limit_proxy_state = false},
                   std::move(*networks));
  for (const ClientSection& section : config.Clients) {
    auto addr = ParseClientList(section.Addr, fmt::format("Client {} Addr", Quote(section.Name)));
    if (!addr) return std::unexpected(addr.error());
    // A value set in the section wins, whether true or false; only an unset one takes the setting
    // of the Radius section.
    radius::Client client{.name = section.Name,
                          .secret = section.Secret,
                          .require_message_authenticator =
                              section.RequireMessageAuthenticator.value_or(
                                  config.Radius.RequireMessageAuthenticator),
                          .limit_proxy_state = section.LimitProxyState};
    if (auto added = table.Add(std::move(client), *addr); !added) {
      return InvalidRadius("{}", added.error());
    }
  }
  return table;
}

// Changes the record as it goes: zero limits and time-outs become their defaults and FailMode is
// lowered. After an error, the defaults filled in before it stay in place.
std::expected<void, Error> Config::Validate(const Logger& log) {
  log.Print("Validating RADIUS configuration");
  if (Radius.Listen.empty()) {
    return Invalid("Failed to validate RADIUS configuration - Listen is required");
  }
  // With client sections, a source that none names may be refused by leaving Secret empty.
  if (Radius.Secret.empty() && Clients.empty()) {
    return Invalid("Failed to validate RADIUS configuration - Secret is required");
  }
  // The parsed list is dropped; this only checks it, ahead of the client sections, so that a fault
  // in Radius.Clients is reported first.
  if (auto clients = ParseClients(Radius); !clients) return std::unexpected(clients.error());
  if (Radius.MaxInFlight < 0) {
    return Invalid("Failed to validate RADIUS configuration - MaxInFlight must not be negative");
  }
  if (Radius.MaxInFlight == 0) Radius.MaxInFlight = kDefaultMaxInFlight;
  if (Radius.RejectDelay < 0 || Radius.RejectDelay > kMaxRejectDelay) {
    return InvalidRadius("RejectDelay must be between 0 and {}", kMaxRejectDelay);
  }
  // Each section is compared only with those before it, which covers every pair once.
  for (auto section = Clients.begin(); section != Clients.end(); ++section) {
    const std::string name = Quote(section->Name);
    for (std::string_view reserved : kReservedClientNames) {
      if (EqualFold(section->Name, reserved)) {
        return InvalidRadius("Client section name {} is reserved", name);
      }
    }
    // The reader merges sections whose names are exactly equal, so for a record it filled, a match
    // here means names such as "nas" and "NAS".
    for (auto earlier = Clients.begin(); earlier != section; ++earlier) {
      if (EqualFold(earlier->Name, section->Name)) {
        return InvalidRadius("Client sections {} and {} differ only in letter case",
                             Quote(earlier->Name), name);
      }
    }
    // Commas count as blank here, so an Addr of " , " is reported as missing. ParseClientList
    // would take a blank Addr as an empty list without complaint.
    if (section->Addr.find_first_not_of(" \t,") == std::string::npos) {
      return InvalidRadius("Client {}: Addr is required", name);
    }
    if (section->Secret.empty()) return InvalidRadius("Client {}: Secret is required", name);
  }
  // Builds the whole table once and discards it, to bring out bad Addr entries and whatever the
  // table refuses when sections are added together.
  if (auto table = ClientsOf(*this); !table) return std::unexpected(table.error());
  WarnIfShort(log, "Radius.Secret", Radius.Secret);
  for (const ClientSection& section : Clients) {
    WarnIfShort(log, fmt::format("client {}", Quote(section.Name)), section.Secret);
  }
  log.Print("RADIUS configuration is valid");

  // An empty Listen turns RadSec off, and its other keys are then not looked at.
  if (!RadSec.Listen.empty()) {
    log.Print("Validating RadSec configuration");
    // The pairs hold pointers, so the private key setting and its neighbours are examined without
    // being copied.
    for (auto [key, value] : {std::pair{"Certificate", &RadSec.Certificate},
                              std::pair{"Key", &RadSec.Key},
                              std::pair{"ClientCA", &RadSec.ClientCA}}) {
      if (value->empty()) return InvalidRadSec("{} is required", key);
    }
    if (RadSec.Clients.find_first_not_of(" \t,") == std::string::npos &&
        RadSec.PeerNames.find_first_not_of(" \t,") == std::string::npos) {
      return InvalidRadSec(
          "Clients or PeerNames is required: over TLS the shared secret is public, so without "
          "them anyone with a certificate from ClientCA could try passwords");
    }
    if (auto clients = ParseClientList(RadSec.Clients, "RadSec Clients"); !clients) {
      return std::unexpected(clients.error());
    }
    log.Print("RadSec configuration is valid");
  }

  log.Print("Validating LDAP configuration");
  if (Ldap.Addr.empty()) return Invalid("Failed to validate LDAP configuration - Addr is required");
  if (Ldap.UserDn.empty()) {
    return Invalid("Failed to validate LDAP configuration - UserDn is required");
  }
  // The group check binds as User with Password and searches under BaseDn, so a filter needs all
  // three.
  if (!Ldap.GroupFilter.empty()) {
    if (Ldap.User.empty()) {
      return Invalid(
          "Failed to validate LDAP configuration - GroupFilter specified but User is not. User "
          "is required when GroupFilter is not empty");
    }
    if (Ldap.Password.empty()) {
      return Invalid(
          "Failed to validate LDAP configuration - GroupFilter specified but Password is not. "
          "Password is required when GroupFilter is not empty");
    }
    if (Ldap.BaseDn.empty()) {
      return Invalid(
          "Failed to validate LDAP configuration - GroupFilter specified but BaseDn is not. "
          "BaseDn is required when GroupFilter is not empty");
    }
  }
  if (Ldap.MaxConcurrent < 0) {
    return Invalid("Failed to validate LDAP configuration - MaxConcurrent must not be negative");
  }
  if (Ldap.MaxConcurrent == 0) Ldap.MaxConcurrent = kDefaultMaxConcurrent;
  // Pointers let the loop write the default back into the record. Both ends of the range are
  // accepted: 3600 passes, 3601 is refused, and 0 becomes 60.
  for (auto [name, value] : {std::pair{"ConnectTimeOut", &Ldap.ConnectTimeOut},
                             std::pair{"TimeOut", &Ldap.TimeOut}}) {
    if (*value < 0 || *value > kMaxLdapTimeOut) {
      return std::unexpected(Errorf(
          "Failed to validate LDAP configuration - {} must be between 0 and {}", name,
          kMaxLdapTimeOut));
    }
    if (*value == 0) *value = kDefaultLdapTimeOut;
  }
  // With several servers, a URL at fault shows now rather than in an outage. A single one is
  // opened by the connection check, which says what is wrong with it.
  if (std::vector<std::string> urls = SplitUrls(Ldap.Addr); urls.size() > 1) {
    for (const std::string& url : urls) {
      if (auto parsed = ldap::ParseEndpoint(url); !parsed) {
        return std::unexpected(
            Errorf("Failed to validate LDAP configuration - Addr entry {} is invalid: {}",
                   Quote(ldap::RedactedUrl(url)), parsed.error()));
      }
    }
  }
  log.Print("LDAP configuration is valid");

  // Validation ends here when Duo is off, so the Duo fields keep what the file gave them, with no
  // defaults filled in.
  if (!Duo.Enabled) {
    log.Print("DUO is disabled. Skip DUO configuration validation");
    return {};
  }
  log.Print("DUO is enabled. Validating DUO configuration");
  if (Duo.IKey.empty()) return Invalid("Failed to validate DUO configuration - IKey is required");
  if (Duo.SKey.empty()) return Invalid("Failed to validate DUO configuration - SKey is required");
  if (Duo.APIHost.empty()) {
    return Invalid("Failed to validate DUO configuration - APIHost is required");
  }
  // Lowered in place before the comparison, so "Safe" is accepted and later code sees just "safe"
  // or "secure".
  Duo.FailMode = AsciiLowered(Duo.FailMode);
  if (Duo.FailMode.empty()) Duo.FailMode = "secure";
  if (Duo.FailMode != "secure" && Duo.FailMode != "safe") {
    return Invalid("Failed to validate DUO configuration - FailMode must be secure or safe");
  }
  if (Duo.Delimiter.empty()) Duo.Delimiter = ",";
  // The size is in bytes, so a character that takes several in UTF-8 is refused.
  if (Duo.Delimiter.size() != 1) {
    return Invalid("Failed to validate DUO configuration - Delimiter must be one character");
  }
  // Without a DN to read the entry at, and where "Who am I?" is not offered, the entry is
  // searched for under BaseDn.
  if (!Duo.UsernameAttribute.empty() && !IsDnTemplate(Ldap.UserDn) && Ldap.BaseDn.empty()) {
    return Invalid(
        "Failed to validate DUO configuration - UsernameAttribute specified but Ldap.BaseDn is "
        "not. Ldap.BaseDn is required when UsernameAttribute is set and UserDn is not a DN");
  }
  // Only an unset (zero) time-out takes the default; a negative one is the operator's choice.
  if (Duo.TimeOut == 0) {
    log.Printf("Duo client time out is not set in config. Fallback to default - {} sec",
               kDefaultDuoTimeOut);
    Duo.TimeOut = kDefaultDuoTimeOut;
  }
  return {};
}

// The schema's fields refer to members of the local `config`, so it is declared first and outlives
// them. The result has not been validated; on a read error the partly filled record is dropped.
std::expected<Config, Error> ReadConfigFile(const std::string& path) {
  Config config;
  const ini::Section schema[] = {
      {"Radius",
       {ini::TextField("Listen", config.Radius.Listen),
        ini::TextField("Secret", config.Radius.Secret),
        ini::TextField("Clients", config.Radius.Clients),
        ini::BoolField("RequireMessageAuthenticator", config.Radius.RequireMessageAuthenticator),
        ini::Int32Field("MaxInFlight", config.Radius.MaxInFlight),
        ini::Int32Field("RejectDelay", config.Radius.RejectDelay)}},
      {"Client",
       {},
       [&config](const std::string& name) {
         // A header repeated with exactly the same name continues the earlier section, so its keys
         // are stored into the same entry.
         auto section = std::find_if(config.Clients.begin(), config.Clients.end(),
                                     [&](const ClientSection& c) { return c.Name == name; });
         if (section == config.Clients.end()) {
           config.Clients.push_back({.Name = name,
                                     .Addr = {},
                                     .Secret = {},
                                     .RequireMessageAuthenticator = std::nullopt,
                                     .LimitProxyState = false});
           // push_back invalidates the deque's iterators, so the new element's is fetched again.
           section = std::prev(config.Clients.end());
         }
         // These fields keep references into the section. Adding at the end of a deque leaves
         // references to its elements valid, which a vector would not guarantee.
         return std::vector<ini::Field>{
             ini::TextField("Addr", section->Addr), ini::TextField("Secret", section->Secret),
             OptionalBoolField("RequireMessageAuthenticator",
                               section->RequireMessageAuthenticator),
             ini::BoolField("LimitProxyState", section->LimitProxyState)};
       }},
      {"RadSec",
       {ini::TextField("Listen", config.RadSec.Listen),
        ini::TextField("Certificate", config.RadSec.Certificate),
        ini::TextField("Key", config.RadSec.Key),
        ini::TextField("ClientCA", config.RadSec.ClientCA),
        ini::TextField("ClientCRL", config.RadSec.ClientCRL),
        ini::TextField("Clients", config.RadSec.Clients),
        ini::TextField("PeerNames", config.RadSec.PeerNames)}},
      {"Ldap",
       {ini::TextField("Addr", config.Ldap.Addr), ini::TextField("UserDn", config.Ldap.UserDn),
        ini::TextField("BaseDn", config.Ldap.BaseDn), ini::TextField("User", config.Ldap.User),
        ini::TextField("Password", config.Ldap.Password),
        ini::TextField("GroupFilter", config.Ldap.GroupFilter),
        ini::Int32Field("MaxConcurrent", config.Ldap.MaxConcurrent),
        ini::Int32Field("ConnectTimeOut", config.Ldap.ConnectTimeOut),
        ini::Int32Field("TimeOut", config.Ldap.TimeOut),
        ini::BoolField("ReuseConnections", config.Ldap.ReuseConnections)}},
      {"Duo",
       {ini::BoolField("Enabled", config.Duo.Enabled),
        ini::TextField("APIHost", config.Duo.APIHost), ini::TextField("SKey", config.Duo.SKey),
        ini::TextField("IKey", config.Duo.IKey), ini::Int32Field("TimeOut", config.Duo.TimeOut),
        ini::TextField("FailMode", config.Duo.FailMode),
        ini::BoolField("SendClientIp", config.Duo.SendClientIp),
        ini::BoolField("Append", config.Duo.Append),
        ini::TextField("Delimiter", config.Duo.Delimiter),
        ini::BoolField("Challenge", config.Duo.Challenge),
        ini::TextField("UsernameAttribute", config.Duo.UsernameAttribute)}},
      {"Metrics", {ini::TextField("Listen", config.Metrics.Listen)}},
  };
  if (auto read = ini::ReadFile(path, schema); !read) return std::unexpected(read.error());
  return config;
}

}  // namespace quorvane::app
