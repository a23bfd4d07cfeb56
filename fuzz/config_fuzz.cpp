// A whole profile text: the raw record, then the conversion into the
// engine's configuration (sections, rules, nameservers, proxies).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/load_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  static const skarn::config::testing::FakeInterfaces interfaces;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)skarn::config::load_config(skarn::config::ConfigSource::text(std::move(text)), interfaces);
  return 0;
}
