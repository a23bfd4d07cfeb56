/*
 * Translates the pool's calls into text entries of the profile cache. One getter serves both
 * directions, its key being either a host name or an address in text form.
 */
#include "skarn-lib/app/dns/fakeip/file_store.h"

namespace skarn::dns::fakeip {

std::optional<ip::address> FileStore::lookup_host(const std::string& host) {
  auto text = cache_->get_fake_ip(host);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  // The error-code overload keeps a damaged entry from throwing into the pool, which then
  // allocates a new address.
  auto address = ip::make_address(*text, ec);
  if (ec) return std::nullopt;
  return address;
}

void FileStore::store_host(const std::string& host, const ip::address& address) {
  cache_->set_host_to_ip(host, address.to_string());
}

std::optional<std::string> FileStore::lookup_ip(const ip::address& address) {
  return cache_->get_fake_ip(address.to_string());
}

void FileStore::store_ip(const ip::address& address, const std::string& host) {
  cache_->set_ip_to_host(address.to_string(), host);
}

void FileStore::remove_ip(const ip::address& address) {
  const std::string text = address.to_string();
  // Read before the removal, which needs both keys.
  auto host = cache_->get_fake_ip(text);
  cache_->remove_fake_ip(text, host.value_or(std::string()));
}

bool FileStore::contains_ip(const ip::address& address) { return cache_->get_fake_ip(address.to_string()).has_value(); }

}  // namespace skarn::dns::fakeip
