#pragma once

#include <cstdint>
#include <optional>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config {

// The `experimental` section: tuning switches.
struct Experimental {
  std::optional<uint64_t> tcp_buffer_size;  // a non-negative YAML integer
  bool ignore_resolve_fail = false;

  bool operator==(const Experimental&) const = default;
};

// A mapping ("struct Experimental" in type errors). Whether a null section
// counts as absent is the caller's choice (the top level treats it so).
Result<Experimental> read_experimental(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config
