#pragma once

// Test support: a connector whose peer sockets can be made to fail, as a
// network that goes away makes them.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "skarn-lib/proxy/direct/direct_connector.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/remote_connector.h"

namespace skarn::proxy::wireguard {

// The peer socket of a direct connection, whose receives can be made to
// fail: the next one (or the one waiting) ends with "network is down".
class FailingDatagram final : public ProxyDatagram {
 public:
  struct Switch {
    std::atomic<bool> fail{false};
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;
    ProxyDatagram* waiting = nullptr;
    // From any thread: the receive waiting now ends too.
    void trip() {
      fail = true;
      std::lock_guard lock(mutex);
      if (!executor) return;
      asio::post(*executor, [this] {
        std::lock_guard inner(mutex);
        if (waiting) waiting->cancel();
      });
    }
  };
  FailingDatagram(ProxyDatagramPtr inner, std::shared_ptr<Switch> fault) : inner_(std::move(inner)), fault_(std::move(fault)) {}
  ~FailingDatagram() override {
    std::lock_guard lock(fault_->mutex);
    fault_->waiting = nullptr;
  }

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override {
    {
      std::lock_guard lock(fault_->mutex);
      fault_->executor = co_await asio::this_coro::executor;
      fault_->waiting = inner_.get();
    }
    if (fault_->fail) co_return IoResult{asio::error::network_down, 0};
    auto got = co_await inner_->recv_from(buffer, from);
    if (fault_->fail) co_return IoResult{asio::error::network_down, 0};
    co_return got;
  }
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override {
    co_return co_await inner_->send_to(payload, to);
  }
  void cancel() override { inner_->cancel(); }

 private:
  ProxyDatagramPtr inner_;
  std::shared_ptr<Switch> fault_;
};

// Dials directly; the datagram it made last can be made to fail.
class FailingConnector final : public RemoteConnector {
 public:
  std::string debug_string() const override { return "FailingConnector"; }
  asio::awaitable<Result<ProxyStreamPtr>> connect_stream(dns::DnsResolverPtr resolver, std::string host,
                                                         std::uint16_t port,
                                                         std::optional<session::OutboundInterface> iface) override {
    co_return co_await direct::DirectConnector::shared()->connect_stream(std::move(resolver), std::move(host), port,
                                                                         std::move(iface));
  }
  asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(
      dns::DnsResolverPtr resolver, std::optional<session::SocketAddr> source, session::SocksAddr destination,
      std::optional<session::OutboundInterface> iface) override {
    auto made = co_await direct::DirectConnector::shared()->connect_datagram(std::move(resolver), source,
                                                                             std::move(destination), iface);
    if (!made.ok()) co_return std::move(made).error();
    std::lock_guard lock(mutex_);
    last_ = std::make_shared<FailingDatagram::Switch>();
    last_->fail = fail_every_one_;
    co_return ProxyDatagramPtr(std::make_unique<FailingDatagram>(std::move(made).value(), last_));
  }
  void fail_last() {
    std::lock_guard lock(mutex_);
    if (last_) last_->trip();
  }
  // Every datagram made from now on fails its first receive.
  void fail_every_one() {
    std::lock_guard lock(mutex_);
    fail_every_one_ = true;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<FailingDatagram::Switch> last_;
  bool fail_every_one_ = false;
};

}  // namespace skarn::proxy::wireguard
