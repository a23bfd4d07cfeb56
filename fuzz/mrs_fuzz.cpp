// An MRS rule set and lookups in what it gave. The first byte picks the
// behavior and whether the rest is compressed here first (so the fuzzer
// can shape the content) or read as the file itself.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/app/router/mrs/mrs_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size == 0) return 0;
  auto behavior = (data[0] & 1) ? skarn::router::RuleSetBehavior::Ipcidr : skarn::router::RuleSetBehavior::Domain;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string file(rest);
  if ((data[0] & 2) == 0) {
    file.resize(ZSTD_compressBound(rest.size()));
    file.resize(ZSTD_compress(file.data(), file.size(), rest.data(), rest.size(), 1));
  }
  auto content = skarn::router::read_mrs(file, "fuzz", behavior);
  if (!content) return 0;
  if (auto* set = std::get_if<skarn::DomainSet>(&*content)) {
    for (std::string_view host : {"", "a", "site.test", "a.b.site.test", "*.x", "+", "A.B.C.D.E.F.G.H.I.J"}) {
      (void)set->contains(host);
    }
    // Hosts made of the labels themselves walk deep into damaged arrays.
    std::string labels = set->labels().substr(0, 64);
    (void)set->contains(labels);
    (void)set->contains(std::string(labels.rbegin(), labels.rend()));
  } else if (auto* trie = std::get_if<skarn::CidrTrie>(&*content)) {
    for (const char* ip : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "::", "2001:db8::1", "::ffff:10.0.0.1"}) {
      (void)trie->contains(boost::asio::ip::make_address(ip));
    }
  }
  return 0;
}
