// The program-wide identity: name, version and where its documentation lives.
#pragma once

namespace quorvane::app {

inline constexpr const char* kAppName = "Quorvane";
inline constexpr const char* kVersion = "v0.0.2";
// The same documentation, reached from the help text and from the start-up log.
inline constexpr const char* kUsageAddress = "https://quorvane.example.org/docs";
inline constexpr const char* kInstallAddress = "https://quorvane.example.org/docs/install";

}  // namespace quorvane::app
