/*
 * Runs the controller API on a TCP address, a Unix socket or both. The path is run, which copies
 * everything the task needs into a ServeInput, then serve, which races one coroutine per
 * configured listener against the token, then serve_http on an acceptor that was either taken over
 * from an earlier server or newly bound. The first branch to finish, with a result or an error,
 * ends the others and cancels the token shared by their connections. Each listener parks its
 * socket on the way out, so shutdown and join must come before a successor can take it.
 */
#include "skarn-lib/app/api/api_runner.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "skarn-lib/app/api/http_server.h"
#include "skarn-lib/app/api/routes.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/proxy/inbound/listener_handover.h"

namespace skarn::app::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "skarn::app::api";

// What run() copies for the task.
struct ServeInput {
  // The shared handles in this copy keep the components alive while the task runs, even if the
  // runner is gone.
  ApiContext context;
  CorsPolicy cors;
  // One table serves both listeners; it is const because their pipelines share it.
  std::shared_ptr<const RouteTable> routes;
  // shutdown() cancels this token through the runner's copy.
  runtime::CancellationToken token;
};

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// A branch that is not configured: never completes, but can be cancelled.
asio::awaitable<Result<void>> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // as_tuple turns the cancellation into a value, so a losing branch ends normally instead of
  // throwing into the race.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Result<void>{};
}

// "host:port" and "[v6]:port" into host and port texts.
std::pair<std::string, std::string> split_host_port(const std::string& address) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:9090" gives
  // "::1" and "9090". Without a colon the whole text is the host and the port is empty.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

// The TCP address text to listen on: ":port" means the loopback address.
std::optional<std::string> tcp_address_text(const ControllerSettings& s) {
  if (!s.external_controller) return std::nullopt;
  if (s.external_controller->starts_with(":")) return "127.0.0.1" + *s.external_controller;
  return *s.external_controller;
}

// A listening socket on `at`: the one an earlier server left for this
// address (see ApiRunner::tcp_listen_address), or a new one.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  boost::system::error_code ec;
  // A parked socket is already bound and listening, so it is only adopted; binding the address
  // again would fail while that socket is open.
  if (const auto parked = proxy::inbound::take_parked_listener(at)) {
    acceptor.assign(at.protocol(), *parked, ec);
    // After a failed assign the acceptor does not own the descriptor, so it has to be closed here
    // or it would leak.
    if (ec) ::close(*parked);
    return ec;
  }
  acceptor.open(at.protocol(), ec);
  // Allows the bind while old connections of this port are still in TIME_WAIT. Each step runs only
  // if the one before it succeeded, so the first error is the one returned.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Binds the first resolved address that works and serves it until cancelled or failed. Errors come
// back as a Result, which serve() logs.
asio::awaitable<Result<void>> serve_tcp(std::string address, ServeInput in, runtime::CancellationToken connections) {
  auto executor = co_await asio::this_coro::executor;
  auto [host, port] = split_host_port(address);
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return SkarnError::io(rec, rec.message());

  tcp::acceptor acceptor(executor);
  // Starting values for the error, reported as they are if the resolver returns an empty list.
  boost::system::error_code last = asio::error::make_error_code(asio::error::host_not_found);
  bool bound = false;
  std::string last_text = "could not resolve to any address";
  tcp::endpoint bound_at;
  for (const auto& entry : results) {
    auto ec = open_listener(acceptor, entry.endpoint());
    if (!ec) {
      bound = true;
      bound_at = entry.endpoint();
      break;
    }
    boost::system::error_code ignored;
    // A failed attempt can leave the acceptor open, and opening it again for the next address
    // would then fail.
    acceptor.close(ignored);
    last = ec;
    last_text = ec.message();
  }
  if (!bound) co_return SkarnError::io(last, last_text);
  // However serving ends, an address a reload keeps stays listening for
  // the next server (the same for the socket path below).
  struct Park {
    // Declared after the acceptor, so it is destroyed first and still finds the socket open. The
    // key is the endpoint that was asked for, the same one open_listener looks up.
    tcp::acceptor& acceptor;
    tcp::endpoint address;
    ~Park() { proxy::inbound::park_listener(acceptor, address); }
  } park{acceptor, bound_at};

  boost::system::error_code lec;
  // Asks the socket itself, so the log shows the real port even when port 0 let the system choose
  // one.
  auto local = acceptor.local_endpoint(lec);
  log::info(kTarget, "API server is listening on TCP address {}", endpoint_text(local));
  const auto& s = in.context.settings;
  if (!is_loopback(local.address())) {
    // An unset secret and an empty one count the same here. For the origins below only an unset
    // list warns; an empty list is a configured choice.
    if (s.secret.value_or("").empty()) {
      log::error(kTarget, "API server is listening on a non-loopback address without a secret. This is insecure!");
      log::error(kTarget, "Please set a secret in the configuration to secure the API server.");
    }
    if (!s.cors_allow_origins) {
      log::error(kTarget,
                 "API server is listening on a non-loopback address without CORS origins configured. This is insecure!");
      log::error(kTarget, "Please set CORS origins in the configuration to secure the API server.");
    }
  }
  // Only the TCP pipeline gets an AccessCheck; serve_ipc passes none.
  auto pipeline = std::make_shared<const Pipeline>(in.routes, in.cors, AccessCheck(s.secret, s.cors_allow_origins));
  auto serving = serve_http(acceptor, std::move(pipeline), std::move(connections));
  auto served = co_await std::move(serving);
  if (!served) {
    log::error(kTarget, "TCP API server error: {}", served.error().display());
    co_return SkarnError::other("API server error: " + served.error().display());
  }
  co_return Result<void>{};
}

// Removes a socket left by an earlier run and creates the directory;
// anything at the path that is not a socket is left alone and refused.
Result<void> prepare_ipc_path(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused even if it points to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return SkarnError::other("Cannot remove existing IPC file: " + path.string() + " exists and is not a socket");
    }
    // ENOENT means the file vanished after the lstat, which is the state wanted anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return SkarnError::other(std::string("Cannot remove existing IPC file: ") + std::strerror(errno));
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {  // ENOTDIR: a parent is a file, nothing to remove
    return SkarnError::other(std::string("Cannot remove existing IPC file: ") + std::strerror(errno));
  }
  // A bare file name such as "api.sock" has no parent to create. If a parent is a regular file,
  // the error is reported from here.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return SkarnError::other("Cannot create IPC dir: " + ec.message());
  }
  return Result<void>{};
}

// Takes over the parked socket of this path or binds a new one, then serves it without an access
// check.
asio::awaitable<Result<void>> serve_ipc(std::string path, ServeInput in, runtime::CancellationToken connections) {
  auto executor = co_await asio::this_coro::executor;
  log::info(kTarget, "Start API server on IPC address {}", path);
  unix_socket::acceptor acceptor(executor);
  boost::system::error_code ec;
  // The socket an earlier server on this path left listening (a reload),
  // its file still in place; else the path is made ready and bound.
  if (const auto parked = proxy::inbound::take_parked_listener(path)) {
    // Without its file (removed meanwhile) nobody could reach it.
    if (::access(path.c_str(), F_OK) == 0) acceptor.assign(unix_socket(), *parked, ec);
    // Covers both a failed assign and a missing file: in either case the descriptor was not
    // adopted and is still ours to close.
    if (ec || !acceptor.is_open()) ::close(*parked);
  }
  if (!acceptor.is_open()) {
    auto prepare = [path] { return prepare_ipc_path(path); };
    // The file system calls may block, so they go through run_blocking. The path is captured by
    // value for that.
    auto prepared = co_await runtime::run_blocking(prepare);
    if (!prepared) co_return std::move(prepared).error();

    // The endpoint constructor throws on a path that is too long; checking first gives an ordinary
    // error. The array also holds the final zero byte, so with 108 bytes, as on Linux, 107
    // characters is the longest path.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      co_return SkarnError::other("Cannot bind on IPC address: path must be shorter than SUN_LEN");
    }
    ec.clear();
    acceptor.open(unix_socket(), ec);
    if (!ec) acceptor.bind(unix_socket::endpoint(path), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return SkarnError::other("Cannot bind on IPC address: " + ec.message());
  }
  struct Park {
    unix_socket::acceptor& acceptor;
    const std::string& path;
    ~Park() { proxy::inbound::park_listener(acceptor, path); }
  } park{acceptor, path};

  auto pipeline = std::make_shared<const Pipeline>(in.routes, in.cors, std::nullopt);
  auto serving = serve_http(acceptor, std::move(pipeline), std::move(connections));
  auto served = co_await std::move(serving);
  if (!served) {
    std::string text = "IPC API Server error: " + served.error().display();
    log::error(kTarget, "{}", text);
    co_return SkarnError::other(std::move(text));
  }
  co_return Result<void>{};
}

// The body of the task: picks the listeners, races them and turns the winner into the task's
// result.
asio::awaitable<Result<void>> serve(ServeInput in) {
  using namespace asio::experimental::awaitable_operators;
  const auto& s = in.context.settings;
  std::optional<std::string> address = tcp_address_text(s);
  if (s.external_controller && s.external_controller->starts_with(":")) {
    log::info(kTarget, "TCP API Server address not supplied, listening on `127.0.0.1`");
  }
  std::optional<std::string> ipc = s.external_controller_ipc;
  if (address && ipc) {
    log::debug(kTarget, "API server is running on both TCP {} and IPC {}", *address, *ipc);
  } else if (ipc) {
    log::debug(kTarget, "API server is running on IPC {}", *ipc);
  } else if (address) {
    log::debug(kTarget, "API server is running on TCP {}", *address);
  } else {
    log::info(kTarget, "API server: no listener configured, skipping");
    co_return Result<void>{};
  }

  // Connections end with the server, whichever way it ends.
  runtime::CancellationToken connections = in.token.child();
  // Calling a coroutine here only creates it; both start when the race is awaited. An unconfigured
  // listener becomes never(), so the race has the same three branches in every case.
  auto tcp_branch = address ? serve_tcp(*address, in, connections) : never();
  auto ipc_branch = ipc ? serve_ipc(*ipc, in, connections) : never();
  auto stop = in.token.cancelled();
  // A branch returning an error still counts as finished, so one failed listener ends the race.
  // The operator cancels the other branches and waits for them, so their sockets are parked or
  // closed before this line completes.
  auto first = co_await (std::move(tcp_branch) || std::move(ipc_branch) || std::move(stop));
  connections.cancel();

  Result<void> outcome;
  // The index follows the order of the race: 0 is TCP, 1 is IPC, and the rest is the stop request.
  switch (first.index()) {
    case 0: outcome = std::move(std::get<0>(first)); break;
    case 1: outcome = std::move(std::get<1>(first)); break;
    default:
      log::info(kTarget, "API server closed");
      co_return Result<void>{};
  }
  if (!outcome) log::error(kTarget, "API server failed to start, error: {}", outcome.error().display());
  co_return outcome;
}

}  // namespace

std::shared_ptr<ApiRunner> ApiRunner::create(ApiContext context, runtime::CancellationToken token) {
  return std::make_shared<ApiRunner>(std::move(context), std::move(token));
}

void ApiRunner::run(asio::any_io_executor executor) {
  // The task gets copies and holds no pointer to the runner.
  ServeInput in{context_, CorsPolicy::build(context_.settings.cors_allow_origins), build_routes(context_), token_};
  runtime::Joinable task(executor, serve(std::move(in)));
  std::lock_guard lock(mutex_);
  task_ = std::move(task);  // an earlier task is left running on its own
}

std::optional<tcp::endpoint> ApiRunner::tcp_listen_address() const {
  auto text = tcp_address_text(context_.settings);
  if (!text) return std::nullopt;
  auto [host, port] = split_host_port(*text);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // At most five digits get here, so stoul can neither throw nor overflow; 70000 still passes that
  // test and is refused below.
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::optional<std::string> ApiRunner::ipc_listen_path() const { return context_.settings.external_controller_ipc; }

void ApiRunner::shutdown() {
  log::info(kTarget, "Shutting down API server");
  token_.cancel();
}

asio::awaitable<void> ApiRunner::join() {
  // The task is moved out under the lock and awaited after its release, since a mutex must not be
  // held across a suspension. A second join finds none and returns.
  std::optional<runtime::Joinable> task;
  {
    std::lock_guard lock(mutex_);
    task.swap(task_);
  }
  if (task) co_await task->join();
}

}  // namespace skarn::app::api
