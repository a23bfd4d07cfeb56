#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

// The application behind a connection, from the source identity the
// engine reports for it: a signing identifier and an executable path,
// either of which may be empty (on Linux the identifier is empty and the
// executable path stands in). All processes of one application share one
// `groupingKey`, under which the connections page groups rows and traffic
// statistics count bytes.
struct SourceAppIdentity {
  enum class Kind : std::uint8_t {
    web,              // the system's web-content networking process
    systemDownloads,  // the system's background download service
    application,      // an application bundle
    executable,       // a bare executable (a command-line tool or a daemon)
  };

  Kind kind = Kind::executable;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundlePath;  // the outermost ".app" folder of the executable
  std::optional<std::string> executablePath;
  std::string fallbackName;  // shown when the system gives no better name
  // The bundle identifier, else the bundle path, else the executable path.
  std::string groupingKey;

  // None when the pair names no application (both texts empty).
  static std::optional<SourceAppIdentity> make(std::string_view signingIdentifier, std::string_view executablePath);
  // The grouping key of a reported pair; "unknown" when it names no application.
  static std::string groupingKeyOf(std::string_view signingIdentifier, std::string_view executablePath);

  bool operator==(const SourceAppIdentity&) const = default;
};

}  // namespace kit
