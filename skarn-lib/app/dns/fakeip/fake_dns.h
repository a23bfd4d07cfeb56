#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/dns/fakeip/fake_ip_store.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/config/internal/ip_net.h"

// The fake-IP pool: hands out addresses of a private IPv4 range to names,
// remembers both directions in its store, and maps an address back to its
// name. The range's network address, its gateway (network + 1, the
// tunnel's own address) and its broadcast address are never handed out,
// nor are the reserved addresses the host's tunnel uses besides (its DNS
// server's): a name given one of them would send its connections there.
//
// Safe for concurrent use: one lock serialises the store, held for table
// work only (the encrypted store writes its file off this lock).
namespace skarn::dns::fakeip {

class FakeDns {
 public:
  // The range must be IPv4 with a prefix of 1 to 30 bits; anything else
  // fails with "invalid fake ip range: {}", as does a range whose every
  // address is reserved. Entries of `filter` never get a fake address;
  // `reserved` addresses outside the range change nothing.
  static Result<std::unique_ptr<FakeDns>> create(FakeIpStorePtr store,
                                                 std::shared_ptr<const StringTrie<bool>> filter,
                                                 const config::IpNet& range,
                                                 const std::vector<ip::address_v4>& reserved = {});

  bool is_filtered(const std::string& host) const;
  // The name's address: the stored one, or the next free one after the
  // cursor (the one after it evicted when every address is in use);
  // reserved addresses are passed over, and a stored mapping to one (a
  // cache from before the reservation) is dropped. Logs
  // "fake dns lookup: {} -> {}".
  ip::address_v4 lookup(const std::string& host);
  // The name the address stands for; none for IPv6.
  std::optional<std::string> reverse(const ip::address& address);
  // A fake address with a live mapping. An address the pool could have
  // handed out but holds no name for counts in the diagnostics counter of
  // missing mappings.
  bool is_mapped(const ip::address& address);
  // Inside the range's network (network, gateway and broadcast included).
  bool in_range(const ip::address& address) const;
  // Writes what the store still has pending (engine stop).
  void flush();

  const config::IpNet& range() const { return range_; }
  // The addresses names can receive.
  std::uint32_t capacity() const { return max_ - min_ - static_cast<std::uint32_t>(reserved_.size()); }

 private:
  FakeDns(FakeIpStorePtr store, std::shared_ptr<const StringTrie<bool>> filter, const config::IpNet& range,
          std::uint32_t network, std::uint32_t broadcast, std::vector<std::uint32_t> reserved);
  ip::address_v4 allocate();
  ip::address_v4 address_at(std::uint32_t offset) const;
  // Reserved, or outside what the pool hands out.
  bool never_handed_out(std::uint32_t address) const;

  std::mutex mutex_;
  FakeIpStorePtr store_;
  std::shared_ptr<const StringTrie<bool>> filter_;
  std::uint32_t network_;
  std::uint32_t max_;      // the broadcast address
  std::uint32_t min_;      // network + 2
  std::uint32_t offset_ = 0;
  std::vector<std::uint32_t> reserved_;  // sorted, each in [min, max)
  config::IpNet range_;
};

}  // namespace skarn::dns::fakeip
