// DNS over HTTPS: POST /dns-query with "application/dns-message" bodies,
// over HTTP/2 (nghttp2, requests as concurrent streams) or HTTP/1.1 (one
// request at a time on a kept-alive connection).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <map>

#include "skarn-lib/app/dns/deadline.h"
#include "skarn-lib/app/dns/transport_support.h"
#include "skarn-lib/common/log.h"

namespace skarn::dns {

namespace {

constexpr std::string_view kPath = "/dns-query";
constexpr std::string_view kMediaType = "application/dns-message";
// Limit for both transports: a body of 65535 bytes still passes, one byte more is refused.
constexpr std::size_t kMaxBody = 65535;

SkarnError closed_error() { return connection_closed_error(); }

// The status comes first, since the body of an error page need not be a DNS message at all. Then
// the answer must parse and match the query.
Result<wire::Message> answer_of(int status, const std::vector<uint8_t>& body, const wire::Message& query) {
  if (status != 200) return SkarnError::dns(fmt::format("DoH server answered HTTP status {}", status));
  SKARN_TRY(auto answer, wire::decode_message(body));
  if (!answers_query(answer, query)) return SkarnError::dns("DoH answer does not match the query");
  return answer;
}

// One nghttp2 session over one stream. read_loop() feeds received bytes into the session, whose
// callbacks fill in and complete the Request of their stream; write_loop() sends what the session
// has queued. Nothing here locks, so all work on the session must run on one executor without
// overlap.
class H2Transport final : public DnsTransport, public std::enable_shared_from_this<H2Transport> {
 public:
  H2Transport(proxy::ProxyStreamPtr stream, std::string authority, asio::any_io_executor ex)
      : stream_(std::move(stream)), authority_(std::move(authority)), ex_(ex), end_(ex) {}
  ~H2Transport() override {
    // Null when start() was not called or could not create the session.
    if (session_) nghttp2_session_del(session_);
  }

  Result<void> start() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    // The callbacks get `this` back as their user pointer. It stays valid for them because the
    // session is deleted in this object's destructor.
    int rv = nghttp2_session_client_new(&session_, cbs, this);
    // nghttp2 copies the callback table, so it can go right away, whether or not the session was
    // created.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return SkarnError::other(fmt::format("HTTP/2 session: {}", nghttp2_strerror(rv)));
    // HTTP/2 requires a client to open with a SETTINGS frame; one without entries keeps the
    // defaults. It is only queued here and leaves with the flush() below.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->read_loop(); }, asio::detached);
    flush();
    return {};
  }

  asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override {
    if (end_.ended()) co_return closed_error();
    auto bytes = wire::encode_message(query);
    if (!bytes.ok()) co_return std::move(bytes).error();
    // The coroutine keeps its own reference, because read_loop() may clear streams_ while this
    // request is still waiting.
    auto request = std::make_shared<Request>(ex_, query, std::move(bytes).value());
    std::string length = std::to_string(request->body.size());
    const std::array<std::pair<std::string_view, std::string_view>, 7> headers{{
        {":method", "POST"},
        {":scheme", "https"},
        {":authority", authority_},
        {":path", kPath},
        {"content-type", kMediaType},
        {"accept", kMediaType},
        {"content-length", length},
    }};
    std::array<nghttp2_nv, headers.size()> nva;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      auto& [name, value] = headers[i];
      // nghttp2_nv takes non-const pointers, hence the casts. With NV_FLAG_NONE nghttp2 copies
      // names and values on submit, so the local strings need not outlive that call.
      nva[i] = nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    }
    nghttp2_data_provider body;
    // nghttp2 keeps only this pointer and calls read_body() later, when write_loop() drains the
    // session; the body and its send position therefore live in the Request.
    body.source.ptr = request.get();
    body.read_callback = read_body;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, nullptr);
    if (id < 0) co_return SkarnError::other(fmt::format("HTTP/2 request: {}", nghttp2_strerror(id)));
    // There is no wait between the submit and this line, so no callback can look for the stream
    // before it is registered.
    streams_.emplace(id, request);
    flush();
    auto result = co_await request->pending.wait();
    // on_close() leaves the entry in place, so an answered request is removed here too, but its
    // pending is done and no reset is sent. If the connection ended, read_loop() has already
    // cleared the map and erase() returns 0.
    if (streams_.erase(id) && !request->pending.done() && !end_.ended()) {
      // Timed out: tell the server we gave up on this stream.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      flush();
    }
    co_return result;
  }

  bool alive() const override {
    // When nghttp2 wants neither to read nor to write, the session is over, for instance after a
    // GOAWAY, even if the stream is still open.
    return !end_.ended() && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
  }

  asio::awaitable<void> stop() override {
    // Makes the pending read fail, so read_loop() leaves its loop and calls end_.finish(), which
    // the next line waits for.
    stream_->cancel();
    co_await end_.wait();
  }
  void close() override { stream_->cancel(); }

 private:
  struct Request {
    Request(asio::any_io_executor ex, wire::Message q, std::vector<uint8_t> b)
        : pending(ex), query(std::move(q)), body(std::move(b)) {}
    PendingRequest pending;
    wire::Message query;
    std::vector<uint8_t> body;
    std::size_t sent = 0;
    int status = 0;
    std::vector<uint8_t> answer;
    bool too_long = false;
  };

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* request = static_cast<Request*>(source->ptr);
    // A query of 40 bytes with room for 16384 goes out in one call: n is 40, `sent` becomes 40 and
    // the end flag is set at once. A longer body continues from `sent` on the next call.
    std::size_t n = std::min(length, request->body.size() - request->sent);
    std::copy_n(request->body.data() + request->sent, n, buf);
    request->sent += n;
    if (request->sent == request->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Null for a stream whose exchange() has given up; the callbacks then ignore what still arrives
  // for it.
  Request* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Transport*>(user);
    Request* request = self->find(frame->hd.stream_id);
    if (!request || std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status") return 0;
    // A value that is no number leaves the status at 0, which answer_of() refuses. The final
    // status overwrites that of an interim 1xx response.
    std::from_chars(reinterpret_cast<const char*>(value), reinterpret_cast<const char*>(value) + valuelen,
                    request->status);
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    Request* request = static_cast<H2Transport*>(user)->find(stream_id);
    if (!request) return 0;
    // With 65000 bytes stored, a chunk of 600 would make 65600, so it is dropped and the request
    // marked. Returning 0 keeps the connection going; another value would be a fatal error for the
    // whole session and its other requests.
    if (request->answer.size() + len > kMaxBody) {
      request->too_long = true;
      return 0;
    }
    request->answer.insert(request->answer.end(), data, data + len);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<H2Transport*>(user);
    Request* request = self->find(stream_id);
    if (!request) return 0;
    // A reset wins over the other outcomes, and an overlong body is reported before any decoding,
    // since chunks of it are missing.
    if (error_code != NGHTTP2_NO_ERROR) {
      request->pending.complete(
          SkarnError::dns(fmt::format("DoH stream reset: {}", nghttp2_http2_strerror(error_code))));
    } else if (request->too_long) {
      request->pending.complete(SkarnError::dns("DoH answer longer than 65535 bytes"));
    } else {
      request->pending.complete(answer_of(request->status, request->answer, request->query));
    }
    return 0;
  }

  // Sends whatever the session has queued, from one writer at a time.
  void flush() {
    if (writing_ || end_.ended()) return;
    // Set here rather than in the loop, so a second flush() before the new task first runs does
    // not start another writer. Frames queued during a write are picked up by the loop's next
    // round.
    writing_ = true;
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    std::vector<uint8_t> out;
    while (!end_.ended()) {
      out.clear();
      // The memory nghttp2 hands out is valid only until the next call on the session, so each
      // piece is copied into `out` before the write can suspend.
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out.insert(out.end(), data, data + n);
      // Empty means all is sent. A negative value is fatal for the session; cancelling the stream
      // ends read_loop(), which then fails the waiting requests.
      if (n < 0 || out.empty()) {
        if (n < 0) stream_->cancel();
        break;
      }
      auto w = co_await proxy::write_all(*stream_, asio::buffer(out));
      if (!w.ok()) {
        stream_->cancel();
        break;
      }
    }
    // No wait lies between finding the queue empty and this line, so a frame queued later finds
    // the flag cleared and starts a new writer.
    writing_ = false;
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    std::array<uint8_t, 16384> buffer;
    for (;;) {
      auto r = co_await stream_->read_some(asio::buffer(buffer));
      if (!r.ok()) break;
      // Runs the callbacks inside the call, so requests can be completed before it returns.
      ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), r.n);
      if (used < 0) {
        log::debug("dns", "DoH connection error: {}", nghttp2_strerror(static_cast<int>(used)));
        break;
      }
      // Received frames can queue replies, such as acknowledgements of SETTINGS and PING or window
      // updates, which would otherwise wait for the next request.
      flush();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    // Comes before the requests are failed, so that new calls of exchange() are refused and a
    // woken one does not try to reset its stream on a dead connection.
    end_.finish();
    for (auto& [id, request] : streams_) request->pending.complete(closed_error());
    streams_.clear();
  }

  proxy::ProxyStreamPtr stream_;
  std::string authority_;
  asio::any_io_executor ex_;
  TaskEnd end_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Request>> streams_;
  bool writing_ = false;
};

// HTTP/1.1: requests take turns on the connection.
class Http1Transport final : public DnsTransport {
 public:
  // `turn_` holds one element and works as a lock: a send takes the turn, a receive gives it back.
  Http1Transport(proxy::ProxyStreamPtr stream, std::string authority, asio::any_io_executor ex)
      : stream_(std::move(stream)), authority_(std::move(authority)), turn_(ex, 1) {}

  asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override {
    if (closed_) co_return closed_error();
    auto bytes = wire::encode_message(query);
    if (!bytes.ok()) co_return std::move(bytes).error();
    auto ex = co_await asio::this_coro::executor;
    // Waiting for the turn counts against the request's time as well.
    Deadline deadline(ex, kRequestTimeout, [stream = stream_, this] {
      // An answer that comes late would be read as the answer to the next request, so a time-out
      // gives up the whole connection.
      closed_ = true;
      stream->cancel();
    });
    // The first request fills the channel's only slot and goes on at once; the next one waits here
    // until try_receive() below empties it.
    auto [ec] = co_await turn_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return closed_error();
    auto result = co_await round_trip(*bytes, query);
    turn_.try_receive([](boost::system::error_code) {});
    // The cancel surfaces as some other failure of round_trip(), so the deadline is asked first.
    if (deadline.expired()) co_return skarn::io_error(skarn::IoKind::TimedOut, "DNS request timed out");
    // After a failure, unread bytes may be left on the stream, so the connection is not used
    // again. This covers a status other than 200 as well.
    if (!result.ok()) closed_ = true;
    co_return result;
  }

  bool alive() const override { return !closed_; }

  asio::awaitable<void> stop() override {
    close();
    co_return;
  }
  void close() override {
    closed_ = true;
    stream_->cancel();
  }

 private:
  asio::awaitable<Result<wire::Message>> round_trip(const std::vector<uint8_t>& body, const wire::Message& query) {
    std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nAccept: {}\r\nContent-Length: {}\r\n\r\n", kPath,
        authority_, kMediaType, kMediaType, body.size());
    // Head and body are joined so that they go out in one write.
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    auto w = co_await proxy::write_all(*stream_, asio::buffer(out));
    if (!w.ok()) co_return SkarnError::io(w.ec);

    // The status line and headers, then exactly Content-Length bytes.
    std::string in;
    std::size_t header_end;
    std::array<char, 4096> chunk;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so the text can reach 16384 + 4096 = 20480 bytes before it is
      // refused. The search starts from the front each time and so finds a blank line split
      // between two reads.
      if (in.size() > 16384) co_return SkarnError::dns("DoH answer headers too long");
      auto r = co_await stream_->read_some(asio::buffer(chunk));
      if (!r.ok()) co_return closed_error();
      in.append(chunk.data(), r.n);
    }
    std::string_view headers(in.data(), header_end);
    int status = 0;
    // "HTTP/1.1 200" is exactly 12 characters, with the status at positions 9 to 11. The size test
    // therefore keeps the reads below within the text; HTTP/1.0 passes as well.
    if (headers.size() < 12 || headers.substr(0, 7) != "HTTP/1.")
      co_return SkarnError::dns("DoH answer is not HTTP/1.1");
    std::from_chars(headers.data() + 9, headers.data() + 12, status);
    std::optional<std::size_t> length;
    // `pos` stands on the line break before the header to read, at first the one ending the status
    // line. The view excludes the closing blank line, so the last header has no break after it:
    // `next` is then npos, the line runs to the end and the loop stops.
    std::size_t pos = headers.find("\r\n");
    while (pos != std::string_view::npos && pos < headers.size()) {
      std::size_t next = headers.find("\r\n", pos + 2);
      std::string_view line = headers.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                     : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Header names ignore case. The cast is needed because tolower() is undefined for negative
        // values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") {
          std::size_t n = 0;
          auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
          // A length that does not parse stays unset and is refused after the loop.
          if (err == std::errc{}) length = n;
        } else if (name == "connection" && value.find("close") != std::string_view::npos) {
          // Only later requests are refused; the current answer is still read and returned.
          closed_ = true;
        } else if (name == "transfer-encoding") {
          // Such a body is framed by its encoding and not by Content-Length, the only framing read
          // here.
          co_return SkarnError::dns("DoH answer with a transfer encoding is not supported");
        }
      }
      pos = next;
    }
    if (!length) co_return SkarnError::dns("DoH answer without Content-Length");
    if (*length > kMaxBody) co_return SkarnError::dns("DoH answer longer than 65535 bytes");
    // The reads above may have taken part of the body already. With header_end at 100 and 150
    // bytes in hand, the body starts at 104 and 46 bytes are here; for a length of 60,
    // read_exact() fetches the other 14.
    std::vector<uint8_t> answer(in.begin() + static_cast<std::ptrdiff_t>(header_end + 4), in.end());
    if (answer.size() > *length) co_return SkarnError::dns("DoH answer longer than its Content-Length");
    std::size_t have = answer.size();
    // Grown to the full size first, so the rest is read straight into its place behind the bytes
    // already there.
    answer.resize(*length);
    if (have < *length) {
      auto r = co_await proxy::read_exact(*stream_, asio::buffer(answer.data() + have, *length - have));
      if (!r.ok()) co_return closed_error();
    }
    co_return answer_of(status, answer, query);
  }

  // Shared because the deadline's callback holds a reference of its own to the stream it cancels.
  std::shared_ptr<proxy::ProxyStream> stream_;
  std::string authority_;
  asio::experimental::channel<void(boost::system::error_code)> turn_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<DnsTransportPtr> start_h2_transport(proxy::ProxyStreamPtr stream, std::string authority) {
  auto ex = co_await asio::this_coro::executor;
  auto transport = std::make_shared<H2Transport>(std::move(stream), std::move(authority), ex);
  // connect_https() turns the null into an error of its own, so the nghttp2 text from start() does
  // not reach the caller.
  if (auto started = transport->start(); !started.ok()) co_return nullptr;
  co_return transport;
}

asio::awaitable<DnsTransportPtr> start_http1_transport(proxy::ProxyStreamPtr stream, std::string authority) {
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<Http1Transport>(std::move(stream), std::move(authority), ex);
}

}  // namespace skarn::dns
