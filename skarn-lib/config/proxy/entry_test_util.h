#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "skarn-lib/config/proxy/outbound_options.h"
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

// Helpers of the proxy-entry tests: one entry written as YAML, read and
// converted as the loader does.
namespace skarn::config::proxy::testing {

inline Result<OutboundProxyProtocol> read_entry(std::string_view yaml_text) {
  auto doc = yaml::parse_document(yaml_text);
  if (!doc.ok()) return std::move(doc).error();
  SKARN_TRY_VOID(yaml::apply_merge_keys(*doc));
  return read_proxy_entry(*doc, yaml::Path().key("proxies").index(0));
}

// The entry's options of kind T, failing the test when reading or the
// conversion fails.
template <typename T>
T converted(std::string_view yaml_text) {
  auto entry = read_entry(yaml_text);
  EXPECT_TRUE(entry.ok()) << entry.error().display();
  if (!entry.ok()) return T{};
  auto options = convert_proxy_entry(std::move(entry).value());
  EXPECT_TRUE(options.ok()) << options.error().display();
  if (!options.ok()) return T{};
  const T* out = std::get_if<T>(&options.value());
  EXPECT_NE(out, nullptr) << "converted to another kind";
  return out ? *out : T{};
}

// The display text of the conversion error ("" when it converts).
inline std::string conversion_error(std::string_view yaml_text) {
  auto entry = read_entry(yaml_text);
  EXPECT_TRUE(entry.ok()) << entry.error().display();
  if (!entry.ok()) return "(read failed)";
  auto options = convert_proxy_entry(std::move(entry).value());
  return options.ok() ? "" : options.error().display();
}

// The display text of the read error ("" when it reads).
inline std::string read_error(std::string_view yaml_text) {
  auto entry = read_entry(yaml_text);
  return entry.ok() ? "" : entry.error().display();
}

}  // namespace skarn::config::proxy::testing
