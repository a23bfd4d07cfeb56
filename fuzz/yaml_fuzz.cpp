// The profile's YAML tree: the libyaml event walk, anchors and aliases
// under their limits, then the merge keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = skarn::config::yaml::parse_document(text);
  if (!tree) return 0;
  (void)skarn::config::yaml::apply_merge_keys(*tree);
  return 0;
}
