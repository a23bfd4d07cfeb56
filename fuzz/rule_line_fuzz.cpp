// One line of the profile's rules list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

// Passes the whole input to the rule parser as one line, newlines and zero bytes included, and
// drops the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)skarn::config::parse_rule_line(line);
  return 0;
}
