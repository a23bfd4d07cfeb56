#pragma once

#include <string>

#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/internal/convert.h"
#include "skarn-lib/config/load_config.h"

namespace skarn::config::testing {

// Reads the profile text and converts it.
inline Result<InternalConfig> convert_text(const std::string& text) {
  static const FakeInterfaces interfaces;
  SKARN_TRY(Config raw, parse_config_content(text));
  return convert_raw_config(std::move(raw), interfaces);
}

// The display text of the conversion's error, or "ok".
inline std::string error_of(const std::string& text) {
  auto r = convert_text(text);
  return r.ok() ? "ok" : r.error().display();
}

}  // namespace skarn::config::testing
