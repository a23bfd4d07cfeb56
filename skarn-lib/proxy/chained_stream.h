#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/proxy/lending_pass_through.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"

// Chained connections: what every outbound's connect operations return. They
// carry the proxy chain (the outbounds a connection passed through, leaf
// first) and pass every byte through unchanged. Counting and closing on
// request are the dispatcher's: it wraps the chained connection where it
// registers it with the statistics manager.
namespace skarn::proxy {

// The outbound names a connection went through, in the order they were
// appended (the leaf outbound first, groups after). Shared between the
// connection and whoever tracks it, so names appended later show up.
class ProxyChain {
 public:
  ProxyChain() = default;
  explicit ProxyChain(std::vector<std::string> names) : size_(names.size()), names_(std::move(names)) {}

  void append(std::string name);
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;
  // How many names there are, without the lock: a reader that kept a copy
  // of names() knows from it whether that copy is still whole (names are
  // only ever appended).
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::size_t> size_{0};
  std::vector<std::string> names_;
};

// A stream with the chain of outbounds it went through.
class ChainedStream final : public LendingPassThrough {
 public:
  // `inherited_chain`: the chain of a lower hop (e.g. the stream a
  // dialer-proxy connector returned), so the whole route shows up.
  explicit ChainedStream(ProxyStreamPtr inner, std::vector<std::string> inherited_chain = {});

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<IoResult> write_some_vectored(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

  const std::shared_ptr<ProxyChain>& chain() const { return chain_; }
  void append_to_chain(std::string name) { chain_->append(std::move(name)); }
  ProxyStream& inner() { return *inner_; }
  // Hands the wrapped stream over (to the tracking wrapper, which takes the
  // chain too); this object is empty afterwards.
  ProxyStreamPtr release_inner() { return std::move(inner_); }

 protected:
  ProxyStream& lender() const override { return *inner_; }

 private:
  std::shared_ptr<ProxyChain> chain_;
  ProxyStreamPtr inner_;
};

// A datagram socket with the chain of outbounds it went through.
class ChainedDatagram final : public ProxyDatagram {
 public:
  explicit ChainedDatagram(ProxyDatagramPtr inner, std::vector<std::string> inherited_chain = {});

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override;
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> close() override;
  void cancel() override;

  const std::shared_ptr<ProxyChain>& chain() const { return chain_; }
  void append_to_chain(std::string name) { chain_->append(std::move(name)); }
  ProxyDatagram& inner() { return *inner_; }
  ProxyDatagramPtr release_inner() { return std::move(inner_); }

 private:
  std::shared_ptr<ProxyChain> chain_;
  ProxyDatagramPtr inner_;
};

using ChainedStreamPtr = std::unique_ptr<ChainedStream>;
using ChainedDatagramPtr = std::unique_ptr<ChainedDatagram>;

// The chain names a lower-level stream already carries (a ChainedStream
// from a ProxyConnector), or nothing for a plain stream. Protocols pass it
// on when they wrap their own stream, so a route through dialer proxies
// shows every hop:  ChainedStream(std::move(s), chain_of(*lower)).
std::vector<std::string> chain_of(const ProxyStream& stream);
std::vector<std::string> chain_of(const ProxyDatagram& datagram);

// Wraps a freshly connected stream and appends the outbound's name.
ChainedStreamPtr make_chained(ProxyStreamPtr stream, const std::string& outbound_name,
                              std::vector<std::string> inherited_chain = {});
ChainedDatagramPtr make_chained(ProxyDatagramPtr datagram, const std::string& outbound_name,
                                std::vector<std::string> inherited_chain = {});

}  // namespace skarn::proxy
