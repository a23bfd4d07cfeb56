// Nameserver texts: each line alone through the URL reader, then all
// lines as one nameserver list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/dns/nameserver.h"
#include "skarn-lib/config/dns/nameserver_url.h"

// Splits the input at newlines and gives the same lines to both parsers, dropping their results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  static const skarn::config::testing::FakeInterfaces interfaces;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= keeps the empty last line: "a\n" has size 2 and yields "a", then "" with start at 2,
  // and ends once start is 3. An empty input likewise gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& line : lines) (void)skarn::config::parse_nameserver_url(line);
  (void)skarn::config::parse_nameservers(lines, interfaces);
  return 0;
}
