// The configuration record, its reading from the git-config-style file, and its validation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace quorvane::app {

// Field names keep the spelling of the configuration keys.
struct RadiusSection {
  std::string Listen;
  std::string Secret;
};

struct LdapSection {
  std::string Addr;
  std::string UserDn;
  std::string BaseDn;
  std::string User;
  std::string Password;
  std::string GroupFilter;
};

struct DuoSection {
  bool Enabled = false;
  std::string APIHost;
  std::string SKey;
  std::string IKey;
  std::int32_t TimeOut = 0;
};

struct Config {
  RadiusSection Radius;
  LdapSection Ldap;
  DuoSection Duo;

  // Checks the record, writing progress lines to `log`; fills in the Duo time-out default.
  std::expected<void, Error> Validate(const Logger& log);
};

// Reads the file at `path` into a new, empty Config.
std::expected<Config, Error> ReadConfigFile(const std::string& path);

}  // namespace quorvane::app
