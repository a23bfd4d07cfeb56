#pragma once

#include "skarn-lib/app/dns/fakeip/fake_ip_store.h"
#include "skarn-lib/app/profile/cache_file.h"

namespace skarn::dns::fakeip {

// The mappings in the profile cache's "ip_to_host" and "host_to_ip", so
// they live as long as the cache file does (the cache writes itself out).
class FileStore final : public FakeIpStore {
 public:
  explicit FileStore(app::profile::CacheFilePtr cache) : cache_(std::move(cache)) {}

  // A host entry whose address text does not parse counts as none.
  std::optional<ip::address> lookup_host(const std::string& host) override;
  void store_host(const std::string& host, const ip::address& address) override;
  std::optional<std::string> lookup_ip(const ip::address& address) override;
  void store_ip(const ip::address& address, const std::string& host) override;
  void remove_ip(const ip::address& address) override;
  bool contains_ip(const ip::address& address) override;

 private:
  app::profile::CacheFilePtr cache_;
};

}  // namespace skarn::dns::fakeip
