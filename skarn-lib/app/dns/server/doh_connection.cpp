/*
 * Serves DNS queries in HTTP/2 requests on one TLS stream, with nghttp2 doing the protocol in
 * memory and asio moving the bytes, and supplies the request check that the HTTP/3 listener uses
 * too. The read loop feeds received bytes to nghttp2, whose callbacks gather a Request for each
 * stream; the end of a stream's input spawns an answering coroutine, which checks the request,
 * asks the exchanger and queues a response. Queued frames leave through a single writer coroutine.
 * Session, request map and flags are shared without a lock, so the stream's executor must not run
 * handlers concurrently.
 */
#include "skarn-lib/app/dns/server/doh_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <map>

#include "skarn-lib/app/dns/server/request_handler.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"

namespace skarn::dns::server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kDohLog = "skarn::app::dns";
constexpr std::string_view kDnsMessageType = "application/dns-message";
constexpr std::size_t kDohMaxBody = 65535;
constexpr auto kDohUseTuple = asio::as_tuple(asio::use_awaitable);

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The host of an authority: "name:443" → "name", "[::1]:443" → "::1".
std::string_view authority_host(std::string_view authority) {
  // In "[::1]:443" the bracket closes at index 4, so substr(1, 3) gives "::1". Without a closing
  // bracket the whole authority is returned.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

// The value of `key` in a query string "a=1&b=2", if present.
std::optional<std::string_view> query_parameter(std::string_view query, std::string_view key) {
  // For key "dns", "a=1&dns=AAAB" first yields the pair "a=1", drops four characters, then matches
  // and returns "AAAB". The first match wins, nothing is percent-decoded, and a key without '='
  // returns an empty view, which is distinct from nullopt.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// nghttp2 declares these pointers non-const, hence the casts. With NGHTTP2_NV_FLAG_NONE it copies
// names and values at submission, so the strings need only last until then.
nghttp2_nv h2_header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Must be owned by a shared_ptr: each spawned answer or writer coroutine holds one, so the session
// is deleted only after the last of them has finished.
class DohConnection final : public std::enable_shared_from_this<DohConnection> {
 public:
  using TlsStream = asio::ssl::stream<tcp::socket>;

  DohConnection(std::shared_ptr<TlsStream> stream, DnsExchangerPtr exchanger, std::optional<std::string> hostname,
                std::string source)
      : stream_(std::move(stream)),
        exchanger_(std::move(exchanger)),
        hostname_(std::move(hostname)),
        source_(std::move(source)) {}
  ~DohConnection() {
    if (session_) nghttp2_session_del(session_);
  }
  DohConnection(const DohConnection&) = delete;
  DohConnection& operator=(const DohConnection&) = delete;

  asio::awaitable<void> run() {
    executor_ = co_await asio::this_coro::executor;
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) co_return;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    flush();

    std::array<uint8_t, 16384> buffer;
    for (;;) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buffer), kDohUseTuple);
      if (ec) break;
      ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), n);
      if (used < 0) {
        log::debug(kDohLog, "DoH connection error from {}: {}", source_, nghttp2_strerror(static_cast<int>(used)));
        break;
      }
      // nghttp2 may have queued replies of its own, such as a SETTINGS or PING acknowledgement,
      // that should not wait for an answer.
      flush();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    // Set before the socket closes, so answers returning from the exchanger see it and leave the
    // session alone.
    ended_ = true;
    boost::system::error_code ignored;
    stream_->next_layer().close(ignored);
  }

 private:
  struct Request {
    std::string method, path, authority, host, content_type;
    std::vector<uint8_t> body;
    bool too_large = false;
    // Tells an answer coroutine, which holds its own reference, that its stream has left
    // requests_.
    bool closed = false;
    std::vector<uint8_t> answer;
    std::size_t sent = 0;
  };
  using RequestPtr = std::shared_ptr<Request>;

  static DohConnection& self_of(void* user) { return *static_cast<DohConnection*>(user); }

  Request* find(int32_t id) {
    auto it = requests_.find(id);
    return it == requests_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers arrive as HEADERS of another category and must not replace the Request already
    // filled.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self_of(user).requests_[frame->hd.stream_id] = std::make_shared<Request>();
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_len,
                       const uint8_t* value, size_t value_len, uint8_t, void* user) {
    Request* request = self_of(user).find(frame->hd.stream_id);
    if (!request) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), name_len);
    std::string text(reinterpret_cast<const char*>(value), value_len);
    if (key == ":method") request->method = std::move(text);
    else if (key == ":path") request->path = std::move(text);
    else if (key == ":authority") request->authority = std::move(text);
    else if (key == "host") request->host = std::move(text);
    else if (key == "content-type") request->content_type = std::move(text);
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Request* request = self_of(user).find(id);
    if (!request) return 0;
    // With 65000 bytes held, a chunk of 600 would make 65600, so it is dropped and the request
    // marked. Returning 0 keeps the connection going, and answer_stream replies 413 once the input
    // ends.
    if (request->body.size() + len > kDohMaxBody) {
      request->too_large = true;
      return 0;
    }
    request->body.insert(request->body.end(), data, data + len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = self_of(user);
    // END_STREAM comes on the first HEADERS for a request without a body, and on DATA or trailing
    // HEADERS for one with a body, so both frame types are examined.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto it = self.requests_.find(frame->hd.stream_id);
    if (it == self.requests_.end()) return 0;
    asio::co_spawn(self.executor_, answer(self.shared_from_this(), frame->hd.stream_id, it->second), asio::detached);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& self = self_of(user);
    auto it = self.requests_.find(id);
    if (it == self.requests_.end()) return 0;
    it->second->closed = true;
    self.requests_.erase(it);
    return 0;
  }

  static ssize_t read_answer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
    auto* request = static_cast<Request*>(source->ptr);
    // nghttp2 calls this until EOF is flagged. A 20000-byte answer with length 16384 goes out as
    // 16384 bytes, then 3616 with the flag.
    std::size_t n = std::min(length, request->answer.size() - request->sent);
    std::copy_n(request->answer.data() + request->sent, n, buf);
    request->sent += n;
    if (request->sent == request->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Static with the connection as a parameter, so the coroutine frame
  // keeps it alive from the moment it is spawned.
  static asio::awaitable<void> answer(std::shared_ptr<DohConnection> self, int32_t id, RequestPtr request) {
    co_await self->answer_stream(id, std::move(request));
  }

  asio::awaitable<void> answer_stream(int32_t id, RequestPtr request) {
    const std::string_view authority = request->authority.empty() ? request->host : request->authority;
    auto verdict = request->too_large ? DohVerdict{413, std::nullopt}
                                      : verify_doh_request(request->method, request->path, authority,
                                                           request->content_type, request->body, hostname_);
    if (verdict.status != 200) {
      respond(id, *request, verdict.status, {});
      co_return;
    }
    auto response = co_await handle_request(*exchanger_, *verdict.query, "DoH", source_);
    // The connection or the stream may have ended during the wait, and then there is nothing left
    // to submit a response to.
    if (ended_ || request->closed) co_return;
    std::optional<std::vector<uint8_t>> bytes;
    if (response) {
      if (auto encoded = wire::encode_message(*response)) bytes = std::move(encoded).value();
    }
    if (!bytes) {
      // A request that fails gets no DNS answer: the stream is reset.
      if (!response) log::debug(kDohLog, "dns request error: {}", response.error().display());
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      flush();
      co_return;
    }
    std::optional<uint32_t> max_age;
    for (const auto& record : response->answers) max_age = std::min(max_age.value_or(record.ttl), record.ttl);
    // respond takes content-length from this buffer and read_answer reads from it, so it must be
    // in place first.
    request->answer = std::move(*bytes);
    respond(id, *request, 200, max_age);
  }

  void respond(int32_t id, Request& request, int status, std::optional<uint32_t> max_age) {
    const std::string status_text = std::to_string(status);
    const std::string length = std::to_string(request.answer.size());
    const std::string cache = max_age ? "max-age=" + std::to_string(*max_age) : std::string();
    // HTTP/2 requires pseudo-headers such as :status ahead of ordinary ones. The entries point
    // into the local strings above, which therefore must live until the submit.
    std::vector<nghttp2_nv> headers{h2_header(":status", status_text), h2_header("content-length", length)};
    if (status == 200) headers.push_back(h2_header("content-type", kDnsMessageType));
    if (status == 405) headers.push_back(h2_header("allow", "GET, POST"));
    if (max_age) headers.push_back(h2_header("cache-control", cache));
    nghttp2_data_provider body{};
    // A raw pointer: requests_ keeps the Request alive until on_close, after which nghttp2 no
    // longer reads the body.
    body.source.ptr = &request;
    body.read_callback = read_answer;
    // Without a data provider the HEADERS frame itself ends the stream, which suits the empty
    // error replies.
    nghttp2_submit_response(session_, id, headers.data(), headers.size(), request.answer.empty() ? nullptr : &body);
    flush();
  }

  // Sends whatever the session has queued, from one writer at a time.
  void flush() {
    if (writing_ || ended_) return;
    // Set before the spawn, so a second flush cannot start another writer; overlapping async_write
    // calls on one stream are not allowed. Frames queued meanwhile are picked up by the running
    // loop.
    writing_ = true;
    asio::co_spawn(executor_, write_queued(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_queued(std::shared_ptr<DohConnection> self) { co_await self->write_all_queued(); }

  asio::awaitable<void> write_all_queued() {
    std::vector<uint8_t> out;
    while (!ended_) {
      out.clear();
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out.insert(out.end(), data, data + n);
      if (n < 0 || out.empty()) break;
      auto [ec, written] = co_await asio::async_write(*stream_, asio::buffer(out), kDohUseTuple);
      if (ec) {
        boost::system::error_code ignored;
        // Closing makes the read pending in run fail, which ends the connection.
        stream_->next_layer().close(ignored);
        break;
      }
    }
    // No suspension lies between finding the queue empty and this line, so a frame queued later
    // finds the flag clear and starts a new writer.
    writing_ = false;
  }

  std::shared_ptr<TlsStream> stream_;
  DnsExchangerPtr exchanger_;
  std::optional<std::string> hostname_;
  std::string source_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, RequestPtr> requests_;
  bool writing_ = false;
  bool ended_ = false;
};

}  // namespace

// Checks run in the order path, host, method, so a wrong path gives 404 whatever the method. The
// query is filled only with status 200, which callers must test before using it.
DohVerdict verify_doh_request(std::string_view method, std::string_view path, std::string_view authority,
                              std::string_view content_type, const std::vector<std::uint8_t>& body,
                              const std::optional<std::string>& hostname) {
  auto question = path.find('?');
  if (path.substr(0, question) != kDohPath) return {404, std::nullopt};
  // Without a configured hostname any authority passes. Otherwise the port and letter case are
  // ignored.
  if (hostname && !equal_ignoring_case(authority_host(authority), *hostname)) return {421, std::nullopt};
  std::vector<std::uint8_t> message;
  if (method == "GET") {
    auto param = question == std::string_view::npos ? std::nullopt
                                                    : query_parameter(path.substr(question + 1), "dns");
    if (!param) return {400, std::nullopt};
    auto decoded = encoding::decode_base64(*param, encoding::Base64Alphabet::UrlSafeNoPad);
    if (!decoded) return {400, std::nullopt};
    message = std::move(decoded).value();
  } else if (method == "POST") {
    // Parameters are cut off, so "application/dns-message; a=b" still matches. Without ';', find
    // gives npos and substr keeps the whole value.
    auto semicolon = content_type.find(';');
    if (!equal_ignoring_case(content_type.substr(0, semicolon), kDnsMessageType)) return {415, std::nullopt};
    message = body;
  } else {
    return {405, std::nullopt};
  }
  auto query = wire::decode_message(message);
  if (!query) return {400, std::nullopt};
  return {200, std::move(query).value()};
}

asio::awaitable<void> serve_doh_connection(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream,
                                           DnsExchangerPtr exchanger, std::optional<std::string> hostname,
                                           std::string source) {
  // The TLS handshake must be complete and HTTP/2 agreed on, since run starts with HTTP/2 frames
  // at once.
  auto connection =
      std::make_shared<DohConnection>(std::move(stream), std::move(exchanger), std::move(hostname), std::move(source));
  co_await connection->run();
}

}  // namespace skarn::dns::server
