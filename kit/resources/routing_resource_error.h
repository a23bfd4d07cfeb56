#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/core/error.h"
#include "kit/values/routing_resource.h"

namespace kit {

// Why a routing resource cannot serve, be installed or be fetched. The
// kit::Error it becomes carries the case name as its code and the sentence
// people see (with the file's name filled in) as its description.
struct RoutingResourceError {
  enum class Kind : std::uint8_t {
    validationFailed,           // the bytes are not a resource of the kind, or the checksum differs
    invalidSize,                // `byteCount` is empty or over the limit
    missingRequired,            // the profile needs it and none is installed or shipped
    tooOld,                     // past the maximum age
    storageFailed,              // the files could not be written
    restoreFailed,              // a failed update could not put the old file back
    cleanupFailed,              // temporary files could not be removed
    bundledVerificationFailed,  // a file shipped with the app does not match its checksum
    sourceFailed,               // the download itself failed (network, TLS, status)
    insecureSource,             // the source is not https
  };
  Kind kind = Kind::sourceFailed;
  std::optional<RoutingResourceKind> resource;
  std::uint64_t byteCount = 0;
  std::string detail;  // for logs: the failing step's own reason

  std::string code() const;
  std::string explanation() const;
  Error error() const { return make_error(code(), explanation()); }

  // The value back from an error made by `error()`; none for other errors.
  static std::optional<RoutingResourceError> from(const Error& error);
};

// The largest resource file taken from a download or an import.
inline constexpr std::uint64_t kMaximumRoutingResourceBytes = 64u << 20;

}  // namespace kit
