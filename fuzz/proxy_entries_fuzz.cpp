// The profile's proxy entries through their readers and converters, as
// `skarn check --outbounds` takes them: a YAML list of entries (or a
// mapping with a `proxies` list) to the outbound options and their JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/config/proxy/outbounds_json.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  namespace yaml = skarn::config::yaml;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = yaml::parse_document(text);
  if (!tree || !yaml::apply_merge_keys(*tree)) return 0;
  const yaml::Node* proxies = tree->find("proxies");
  (void)skarn::config::outbounds_json(proxies ? *proxies : *tree);
  return 0;
}
