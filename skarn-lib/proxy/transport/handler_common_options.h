#pragma once

#include <optional>
#include <string>

namespace skarn::proxy {

// What every protocol outbound's options share.
struct HandlerCommonOptions {
  std::optional<std::string> connector;  // the dialer outbound's name ("connect-via")
  std::optional<std::string> icon;
  std::optional<std::string> url;

  bool operator==(const HandlerCommonOptions&) const = default;
};

}  // namespace skarn::proxy
