#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/dns/client_builder.h"
#include "skarn-lib/app/dns/fakeip/encrypted_store.h"
#include "skarn-lib/app/geodata/mmdb_cell.h"
#include "skarn-lib/app/profile/cache_file.h"
#include "skarn-lib/config/internal/dns_config.h"
#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::dns {

// The encrypted fake-IP cache the host asked for at start.
struct FakeIpCacheFile {
  std::filesystem::path path;  // the runtime directory's "fake-ip-cache.v1"
  fakeip::CacheKey key;
};

// What the start-up hands the resolver construction besides the profile's
// DNS section.
struct ResolverInputs {
  app::profile::CacheFilePtr cache;  // the profile cache
  mmdb::MmdbCellPtr country;         // may be null; filled after the build
  std::vector<std::string> proxy_server_names;
  std::optional<FakeIpCacheFile> fake_ip_cache;
  // Addresses of the tunnel that the fake-IP pool never hands out: the
  // host's (DnsConfig::fake_ip_reserved) and the tun device's own.
  std::vector<boost::asio::ip::address_v4> fake_ip_reserved;
  // The rest of what every nameserver client shares (outbounds, rules,
  // interfaces, TLS); the mark and the client subnet come from `dns`.
  ClientBuildContext clients;
};

// The engine's resolver. DNS disabled: the system resolver with the
// section's "ipv6". Enabled: a bootstrap resolver over "default-nameserver"
// and the hosts, which resolves nameservers given by name; then the
// proxy-server group, the main and fallback groups, the fallback filters,
// the answer cache, the policy, the fake-IP pool with its store (fake-ip
// mode only: the encrypted file when the host gave a key, else the profile
// cache with "store-fake-ip", else memory) and the reverse-lookup cache;
// every client is reset before the resolver is handed out. Fails with
// "enhanced resolver requires a cache store" without a profile cache.
asio::awaitable<Result<DnsResolverPtr>> build_resolver(const config::DnsConfig& dns, ResolverInputs inputs);

}  // namespace skarn::dns
