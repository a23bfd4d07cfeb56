#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "skarn-lib/proxy/group/member_records.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/provider_helper.h"

// Stand-ins for the groups' tests and benchmark: members that connect over
// a loopback pair or fail with a chosen error, a provider whose list a test
// changes, and a table of URL-test records.
namespace skarn::proxy::group::testing {

class FakeMember final : public PlainOutboundHandler {
 public:
  FakeMember(std::string name, boost::asio::io_context& ioc) : name_(std::move(name)), ioc_(ioc) {}
  std::string debug_string() const override { return name_; }
  std::string name() const override { return name_; }
  OutboundType proto() const override { return OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() override { co_return udp; }
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session&, dns::DnsResolverPtr) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session&, dns::DnsResolverPtr) override;
  asio::awaitable<ConnectorType> support_connector() override { co_return connector; }
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver,
                                                                          RemoteConnectorPtr) override {
    co_return co_await connect_stream(session, std::move(resolver));
  }

  // Set: every connect fails with this code.
  std::error_code failure;
  bool udp = true;
  ConnectorType connector = ConnectorType::Tcp;
  int connects = 0;

 private:
  std::string name_;
  boost::asio::io_context& ioc_;
  std::vector<boost::asio::ip::tcp::socket> peers_;
};

class ListProvider final : public ProxyProvider {
 public:
  explicit ListProvider(std::vector<AnyOutboundHandler> list) : list(std::move(list)) {}
  std::string name() const override { return "list"; }
  asio::awaitable<void> touch() override {
    ++touches;
    co_return;
  }
  asio::awaitable<std::vector<AnyOutboundHandler>> proxies() override { co_return list; }
  std::vector<AnyOutboundHandler> list;
  int touches = 0;
};

class RecordTable final : public MemberRecords {
 public:
  struct Record {
    bool alive = true;
    std::vector<std::chrono::nanoseconds> history;
  };
  bool alive(const std::string& name) const override;
  std::pair<bool, std::optional<std::chrono::nanoseconds>> last_delay(const std::string& name) const override;
  std::vector<std::chrono::nanoseconds> delays(const std::string& name) const override;
  void mark_dead(const std::string& name) override { records[name].alive = false; }
  // A test result: alive with a delay in milliseconds, or dead (a zero).
  void tested(const std::string& name, std::optional<int> delay_ms);

  std::map<std::string, Record> records;
};

}  // namespace skarn::proxy::group::testing
