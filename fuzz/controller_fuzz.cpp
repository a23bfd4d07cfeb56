// The controller's request handling over a real socket: the HTTP head and
// body reading with its limits, keep-alive, the access check, the WebSocket
// URI rewrite and handshake, and the JSON and query readers behind a route.
// The input is what one client sends on one connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/client_side.h"
#include "fuzz/fuzz_log.h"
#include "fuzz/socket_pair.h"
#include "skarn-lib/app/api/http_server.h"
#include "skarn-lib/app/api/request_readers.h"

namespace asio = boost::asio;
namespace api = skarn::app::api;

namespace {

// Routes that run the readers a handler would: a JSON body with its
// duplicate-key check, a query record, and a stream that sends two frames.
std::shared_ptr<const api::Pipeline> pipeline() {
  static const auto built = [] {
    api::RouteTable routes;
    routes.add("GET", "/", [](api::Request&) -> asio::awaitable<api::Response> {
      co_return api::Response::json(R"({"hello":"skarn"})");
    });
    routes.add("PUT", "/configs", [](api::Request& request) -> asio::awaitable<api::Response> {
      nlohmann::json body;
      if (auto refusal = api::read_json_body(request, body)) co_return std::move(*refusal);
      if (auto twice = api::duplicate_top_level_key(request.body)) {
        co_return api::json_record_mismatch("duplicate field `" + *twice + "`");
      }
      co_return api::Response::json(body.dump());
    });
    routes.add("GET", "/proxies/{name}/delay", [](api::Request& request) -> asio::awaitable<api::Response> {
      api::QueryReader query(request);
      std::optional<std::string> url;
      std::optional<std::uint64_t> timeout;
      std::optional<bool> lazy;
      if (auto refusal = query.text("url", url)) co_return std::move(*refusal);
      if (auto refusal = query.u64("timeout", timeout)) co_return std::move(*refusal);
      if (auto refusal = query.boolean("lazy", lazy)) co_return std::move(*refusal);
      co_return api::Response::text(200, request.params.empty() ? "" : request.params.front());
    });
    routes.add("GET", "/ws/logs", [](api::Request&) -> asio::awaitable<api::Response> {
      api::Response r = api::Response::empty(101);
      r.stream = [](api::TextFrameSink& sink) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          std::string frame = R"({"type":"info","payload":"x"})";
          auto failed = co_await sink.send(std::move(frame));
          if (failed) co_return;
        }
      };
      co_return r;
    });
    return std::make_shared<const api::Pipeline>(std::make_shared<const api::RouteTable>(std::move(routes)),
                                                 api::CorsPolicy::build(std::vector<std::string>{"http://a.test"}),
                                                 api::AccessCheck(std::string("s3cret"), std::nullopt));
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  asio::io_context io;
  auto [client, server] = skarn::fuzz::tcp_socket_pair(io);
  asio::co_spawn(io, skarn::fuzz::play_client(std::move(client), std::vector<uint8_t>(data, data + size)),
                 asio::detached);
  // Short bounds: a client that sends half a request and then its end of
  // stream is done with at once anyway; these only cap a stuck input.
  api::HttpServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(500);
  limits.body_timeout = std::chrono::milliseconds(500);
  limits.keep_alive_idle = std::chrono::milliseconds(500);
  limits.stream_send_timeout = std::chrono::milliseconds(500);
  skarn::runtime::CancellationToken stop;
  asio::co_spawn(io, api::serve_http_connection(std::move(server), pipeline(), stop, limits), asio::detached);
  io.run();

  // The readers on their own too, for bodies the HTTP parser refuses.
  api::Request request;
  request.method = "PUT";
  request.target = "/configs?" + std::string(reinterpret_cast<const char*>(data), size);
  request.headers.add("content-type", "application/json");
  request.body.assign(reinterpret_cast<const char*>(data), size);
  nlohmann::json body;
  (void)api::read_json_body(request, body);
  (void)api::duplicate_top_level_key(request.body);
  std::optional<std::uint64_t> number;
  (void)api::QueryReader(request).u64("timeout", number);
  return 0;
}
