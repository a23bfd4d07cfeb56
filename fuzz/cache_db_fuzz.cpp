// The profile cache file: whatever reads as a record must write out as a
// text that reads back as the same record, and that writes out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/app/profile/db.h"

namespace profile = skarn::app::profile;

namespace {

[[noreturn]] void fail(const char* what, const std::string& written) {
  std::fprintf(stderr, "cache.db round trip: %s\n--- written ---\n%s\n", what, written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = profile::parse_db(text);
  // Refused input is a normal outcome; from here on a record exists, so any refusal or difference
  // is a failure.
  if (!first) return 0;
  std::string written = profile::write_db(*first);
  auto second = profile::parse_db(written);
  if (!second) fail(second.error().display().c_str(), written);
  if (second->selected != first->selected || second->ip_to_host != first->ip_to_host ||
      second->host_to_ip != first->host_to_ip ||
      second->smart_policy_priority != first->smart_policy_priority) {
    fail("a text table changed", written);
  }
  // Sizes are compared first because the loop below stops only at the end of the first table; a
  // shorter second one would be read past its end.
  if (second->smart_stats.size() != first->smart_stats.size()) fail("smart_stats changed", written);
  for (auto a = first->smart_stats.begin(), b = second->smart_stats.begin(); a != first->smart_stats.end();
       ++a, ++b) {
    if (a->first != b->first || !(a->second == b->second)) fail("smart_stats changed", written);
  }
  // Compared with the first written text, not with the input, which may spell the same record
  // differently. This also catches differences in the output that the field checks above don't
  // look at.
  if (profile::write_db(*second) != written) fail("the second write differs", written);
  return 0;
}
