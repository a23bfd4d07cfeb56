#pragma once

#include "skarn-lib/app/dns/fakeip/fake_ip_store.h"
#include "skarn-lib/common/utils/lru_map.h"

namespace skarn::dns::fakeip {

// Two bounded maps, one per direction, each dropping its least recently
// used entry when full; they evict independently. An address the
// address-keyed map no longer holds counts as free.
class MemStore final : public FakeIpStore {
 public:
  static constexpr std::size_t kCapacity = 1000;
  MemStore() : by_ip_(kCapacity), by_host_(kCapacity) {}

  std::optional<ip::address> lookup_host(const std::string& host) override;
  void store_host(const std::string& host, const ip::address& address) override;
  std::optional<std::string> lookup_ip(const ip::address& address) override;
  void store_ip(const ip::address& address, const std::string& host) override;
  void remove_ip(const ip::address& address) override;
  bool contains_ip(const ip::address& address) override { return by_ip_.contains(address); }

 private:
  utils::LruMap<ip::address, std::string> by_ip_;
  utils::LruMap<std::string, ip::address> by_host_;
};

}  // namespace skarn::dns::fakeip
