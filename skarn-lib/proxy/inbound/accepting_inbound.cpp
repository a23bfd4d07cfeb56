#include "skarn-lib/proxy/inbound/accepting_inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/proxy/inbound/user_grants.h"

namespace skarn::proxy::inbound {

AcceptingInbound::AcceptingInbound(InboundRecord record, AcceptingListener listener)
    : record_(std::make_shared<const InboundRecord>(std::move(record))), listener_(listener) {}

AcceptingInbound::~AcceptingInbound() {
  log::info(listener_.log_target, "{} inbound listener on {} stopped", listener_.name, record_->addr);
}

ListenerKey proxy_listener_key(const session::SocketAddr& address) { return {"proxy", address}; }

asio::awaitable<Result<void>> AcceptingInbound::listen_tcp() {
  auto record = record_;
  // A reload that keeps the listener: the connections of users the login
  // table no longer admits (removed, or given another password) end.
  const auto& authenticator = record->authenticator;
  const auto closed = revoke_users(proxy_listener_key(record->addr), [&](const GrantedUser& user) {
    return !authenticator || !authenticator->enabled() || authenticator->authenticate_digest(user.name, user.credential);
  });
  if (closed > 0)
    log::info(listener_.log_target, "{} inbound listener on {}: closed {} connections of users no longer admitted",
              listener_.name, record->addr, closed);
  AcceptLoopOptions options{record->addr, record->allow_lan, std::string(listener_.log_target)};
  options.keep_accepting_on_error = listener_.keep_accepting_on_error;
  // From now on the connections earlier listeners here accepted serve
  // their next requests with this record too.
  auto current = publish_record(proxy_listener_key(record->addr), record);
  const OnAccepted on_accepted = [this, current](asio::ip::tcp::socket socket, session::SocketAddr peer) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), std::move(peer), current), asio::detached);
  };
  co_return co_await run_accept_loop(options, on_accepted);
}

asio::awaitable<Result<void>> AcceptingInbound::listen_udp() {
  co_return io_error(IoKind::Other, "UDP is not supported");
}

}  // namespace skarn::proxy::inbound
