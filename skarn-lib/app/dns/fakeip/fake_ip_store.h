#pragma once

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>

// Where the fake-IP pool keeps its mappings, both ways: in memory, in the
// profile cache, or in the encrypted cache file. The pool serialises every
// call under its own lock, and no call waits on the network or the disk, so
// the operations are plain calls; none reports an error.
namespace skarn::dns::fakeip {

namespace ip = boost::asio::ip;

class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;

  virtual std::optional<ip::address> lookup_host(const std::string& host) = 0;
  virtual void store_host(const std::string& host, const ip::address& address) = 0;
  virtual std::optional<std::string> lookup_ip(const ip::address& address) = 0;
  virtual void store_ip(const ip::address& address, const std::string& host) = 0;
  // Forgets the address and the name it stood for.
  virtual void remove_ip(const ip::address& address) = 0;
  virtual bool contains_ip(const ip::address& address) = 0;
  // Writes out what is still pending (the engine is stopping). Only the
  // encrypted store has anything to do.
  virtual void flush() {}
};

using FakeIpStorePtr = std::unique_ptr<FakeIpStore>;

}  // namespace skarn::dns::fakeip
