/*
 * Keeps both directions in step on use and removal: a lookup in one map also refreshes its partner
 * entry in the other, so a pair in use ages together.
 */
#include "skarn-lib/app/dns/fakeip/mem_store.h"

namespace skarn::dns::fakeip {

std::optional<ip::address> MemStore::lookup_host(const std::string& host) {
  const auto* address = by_host_.get(host);
  if (!address) return std::nullopt;
  by_ip_.get(*address);  // the other direction counts as used too
  return *address;
}

void MemStore::store_host(const std::string& host, const ip::address& address) { by_host_.insert(host, address); }

std::optional<std::string> MemStore::lookup_ip(const ip::address& address) {
  const auto* host = by_ip_.get(address);
  if (!host) return std::nullopt;
  by_host_.get(*host);
  return *host;
}

void MemStore::store_ip(const ip::address& address, const std::string& host) { by_ip_.insert(address, host); }

void MemStore::remove_ip(const ip::address& address) {
  // The erased address entry yields the name that keys the other map; an unknown address changes
  // nothing.
  if (auto host = by_ip_.erase(address)) by_host_.erase(*host);
}

}  // namespace skarn::dns::fakeip
