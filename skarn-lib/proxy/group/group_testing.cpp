/*
 * Implements the fakes: members that hand out real loopback TCP streams or a preset error, and a
 * record table held in a map. Connecting does not touch the table; only the group under test or
 * the test itself changes it.
 */
#include "skarn-lib/proxy/group/group_testing.h"

#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::group::testing {

asio::awaitable<Result<ChainedStreamPtr>> FakeMember::connect_stream(const session::Session&, dns::DnsResolverPtr) {
  // Counted before the failure check, so failed attempts show up too.
  ++connects;
  if (failure) co_return SkarnError::io(failure);
  auto [client, server] = loopback_tcp_pair(ioc_);
  // Keeps the server end open for as long as the member lives; dropping it would close the
  // connection under the client.
  peers_.push_back(std::move(server));
  co_return make_chained(std::make_unique<SocketStream>(std::move(client)), name_);
}

asio::awaitable<Result<ChainedDatagramPtr>> FakeMember::connect_datagram(const session::Session&, dns::DnsResolverPtr) {
  ++connects;
  if (failure) co_return SkarnError::io(failure);
  co_return SkarnError::other("no datagrams");
}

bool RecordTable::alive(const std::string& name) const {
  auto it = records.find(name);
  // A name without a record counts as alive.
  return it == records.end() || it->second.alive;
}

std::pair<bool, std::optional<std::chrono::nanoseconds>> RecordTable::last_delay(const std::string& name) const {
  auto it = records.find(name);
  if (it == records.end()) return {true, std::nullopt};
  if (it->second.history.empty()) return {it->second.alive, std::nullopt};
  return {it->second.alive, it->second.history.back()};
}

std::vector<std::chrono::nanoseconds> RecordTable::delays(const std::string& name) const {
  auto it = records.find(name);
  return it == records.end() ? std::vector<std::chrono::nanoseconds>{} : it->second.history;
}

void RecordTable::tested(const std::string& name, std::optional<int> delay_ms) {
  auto& record = records[name];
  record.alive = delay_ms.has_value();
  // A failed test appends a zero, so 40 followed by none leaves 40 ms and 0 with the member dead.
  record.history.push_back(std::chrono::milliseconds(delay_ms.value_or(0)));
}

}  // namespace skarn::proxy::group::testing
