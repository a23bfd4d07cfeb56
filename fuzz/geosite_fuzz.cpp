// A GeoSite list file and the lookup over what it decoded to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/app/geodata/geosite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sites = skarn::geodata::decode_geosite_list(bytes);
  if (!sites) return 0;
  skarn::geodata::GeoDataLookup lookup(std::move(*sites));
  (void)lookup.get("cn");
  if (!lookup.sites().empty()) (void)lookup.get(lookup.sites().front().country_code);
  return 0;
}
