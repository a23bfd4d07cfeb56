/*
 * Drives one nghttp3 connection over the streams of a QUIC connection and turns its callbacks into
 * whole messages. Outgoing data goes from submit into nghttp3, then through flush, which writes
 * whatever nghttp3 has ready to the stream registered for it in writers_. Incoming bytes are fed
 * to nghttp3 by read_message and read_uni, and the callbacks collect the results in exchanges_
 * under the stream's id, where read_message picks them up. start must come first, because it
 * creates the nghttp3 connection and binds the control and QPACK streams. The coroutines share
 * these maps without locks, so they rely on running on the connection's executor.
 */
#include "skarn-lib/proxy/quic/h3_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp3/nghttp3.h>

#include <strings.h>

#include <array>

#include <fmt/format.h>

namespace skarn::proxy::quic {

namespace {

SkarnError h3_error(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::protocol_error), std::move(text));
}

// Copies the bytes out, since nghttp3 owns the reference-counted buffer and may release it after
// the callback.
std::string h3_text(nghttp3_rcbuf* buf) {
  auto v = nghttp3_rcbuf_get_buf(buf);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// The entries point into `headers`, which must stay alive and unchanged until the submit call
// returns. With NGHTTP3_NV_FLAG_NONE nghttp3 makes its own copy there, so the const_cast never
// leads to a write.
std::vector<nghttp3_nv> h3_nva(const std::vector<H3Header>& headers) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& h : headers)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(),
                   h.value.size(), NGHTTP3_NV_FLAG_NONE});
  return nva;
}

}  // namespace

// The sizes are compared first because strncasecmp looks at no more than name.size() characters:
// without that check "content" would match "content-length".
std::optional<std::string> H3Message::get(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return h.value;
  return std::nullopt;
}

// Nested in H3Connection so that these functions can reach its private maps. `ud` is the raw
// pointer that start gave nghttp3; it stays valid because the destructor deletes the nghttp3
// connection along with the object.
struct H3Connection::Callbacks {
  static H3Connection& of(void* ud) { return *static_cast<H3Connection*>(ud); }
  static int recv_header(nghttp3_conn*, int64_t stream_id, int32_t, nghttp3_rcbuf* name,
                         nghttp3_rcbuf* value, uint8_t, void* ud, void*) {
    of(ud).exchanges_[stream_id].message.headers.push_back({h3_text(name), h3_text(value)});
    return 0;
  }
  static int end_headers(nghttp3_conn*, int64_t stream_id, int, void* ud, void*) {
    of(ud).exchanges_[stream_id].done = true;
    return 0;
  }
  // A chunk that would pass the limit is dropped whole and marks the exchange; read_message
  // reports the error on its next round. With max_body 10 and 8 bytes held, 2 more are accepted
  // (10 > 10 is false), while 3 more set too_long. Returning 0 keeps the nghttp3 connection usable
  // for its other streams.
  static int recv_data(nghttp3_conn*, int64_t stream_id, const uint8_t* data, size_t len, void* ud, void*) {
    auto& exchange = of(ud).exchanges_[stream_id];
    if (exchange.message.body.size() + len > exchange.max_body)
      exchange.too_long = true;
    else
      exchange.message.body.insert(exchange.message.body.end(), data, data + len);
    return 0;
  }
  static int end_stream(nghttp3_conn*, int64_t stream_id, void* ud, void*) {
    of(ud).exchanges_[stream_id].ended = true;
    return 0;
  }
  // The peer has the body (the QUIC stream holds its own copy): drop ours.
  static int acked_body(nghttp3_conn*, int64_t stream_id, uint64_t len, void* ud, void*) {
    // Runs inside nghttp3_conn_add_ack_offset, which flush calls after its writes, so the bytes
    // are no longer being read when the entry goes.
    auto& outgoing = of(ud).outgoing_;
    auto it = outgoing.find(stream_id);
    if (it == outgoing.end()) return 0;
    it->second.acked += len;
    if (it->second.acked >= it->second.bytes.size()) outgoing.erase(it);
    return 0;
  }
  // Hands over the whole body in a single vector and flags the end at once, so a 5-byte body gives
  // one entry of length 5 and a return of 1. The vector points into outgoing_, not at a copy: the
  // entry must stay untouched until flush has written it.
  static nghttp3_ssize read_body(nghttp3_conn*, int64_t stream_id, nghttp3_vec* vec, size_t veccnt,
                                 uint32_t* flags, void* ud, void*) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    auto& outgoing = of(ud).outgoing_;
    auto it = outgoing.find(stream_id);
    if (it == outgoing.end() || it->second.sent || veccnt == 0) return 0;
    it->second.sent = true;
    vec[0].base = it->second.bytes.data();
    vec[0].len = it->second.bytes.size();
    return 1;
  }
};

H3Connection::H3Connection(std::shared_ptr<QuicConnection> quic)
    : quic_(std::move(quic)), flush_done_(quic_->executor()) {
  // The timer serves as a signal, not a clock: it never expires by itself, and end_flush cancels
  // it to wake the waiters.
  flush_done_.expires_at(asio::steady_timer::time_point::max());
}

H3Connection::~H3Connection() {
  if (conn_) nghttp3_conn_del(conn_);
}

asio::awaitable<Result<std::shared_ptr<H3Connection>>> H3Connection::start(
    std::shared_ptr<QuicConnection> quic) {
  // The constructor is private, so make_shared cannot call it. From here each early return drops
  // the last reference, and the destructor frees the nghttp3 connection.
  std::shared_ptr<H3Connection> h3(new H3Connection(quic));
  nghttp3_callbacks cb{};
  cb.recv_header = Callbacks::recv_header;
  cb.end_headers = Callbacks::end_headers;
  cb.recv_data = Callbacks::recv_data;
  cb.end_stream = Callbacks::end_stream;
  cb.acked_stream_data = Callbacks::acked_body;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  int rv = quic->is_server()
               ? nghttp3_conn_server_new(&h3->conn_, &cb, &settings, nullptr, h3.get())
               : nghttp3_conn_client_new(&h3->conn_, &cb, &settings, nullptr, h3.get());
  if (rv != 0) co_return h3_error(fmt::format("http3: {}", nghttp3_strerror(rv)));
  // A named array: g++ 12 keeps a range-for's initializer list on the stack,
  // where it does not survive the suspensions in the loop.
  std::array<QuicStreamPtr*, 3> slots{&h3->control_, &h3->encoder_, &h3->decoder_};
  for (auto* slot : slots) {
    auto opened = co_await quic->open_uni_stream();
    if (!opened) co_return std::move(opened).error();
    *slot = std::move(opened).value();
    // flush finds its target through this map; without the entry the stream's bytes would be
    // discarded.
    h3->writers_[(*slot)->id()] = slot->get();
  }
  rv = nghttp3_conn_bind_control_stream(h3->conn_, h3->control_->id());
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(h3->conn_, h3->encoder_->id(), h3->decoder_->id());
  if (rv != 0) co_return h3_error(fmt::format("http3: {}", nghttp3_strerror(rv)));
  auto executor = quic->executor();
  // The coroutine holds its own reference to h3, which keeps the object alive until accepting
  // streams fails.
  asio::co_spawn(executor, h3->accept_uni(h3), asio::detached);
  auto flushed = co_await h3->flush();
  if (!flushed) co_return std::move(flushed).error();
  co_return h3;
}

asio::awaitable<Result<void>> H3Connection::flush() {
  if (flushing_) {
    // The flush in progress goes round once more and writes what this
    // caller submitted; the caller may drop its stream only after that.
    flush_again_ = true;
    auto keep = shared_from_this();
    while (flushing_) co_await flush_done_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ok();
  }
  flushing_ = true;
  do {
    // Cleared before draining, so a caller that arrives during one of the writes below sets it
    // again and forces another round.
    flush_again_ = false;
    for (;;) {
      int64_t stream_id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      auto n = nghttp3_conn_writev_stream(conn_, &stream_id, &fin, vec, 16);
      if (n < 0) {
        // Needed on this path too: with flushing_ left set, the waiting callers and every later
        // flush would wait forever.
        end_flush();
        co_return h3_error(fmt::format("http3: {}", nghttp3_strerror(int(n))));
      }
      if (stream_id < 0) break;
      std::size_t total = 0;
      for (nghttp3_ssize i = 0; i < n; ++i) total += vec[i].len;
      auto it = writers_.find(stream_id);
      QuicStream* stream = it == writers_.end() ? nullptr : it->second;
      // When the stream is unknown or a write fails, the remaining vectors are skipped, but the
      // loop goes on to serve the other streams.
      for (nghttp3_ssize i = 0; stream && i < n; ++i) {
        auto w = co_await write_all(*stream, asio::buffer(vec[i].base, vec[i].len));
        if (!w.ok()) stream = nullptr;
      }
      // The offset advances by the full total even if nothing was written; otherwise nghttp3 would
      // offer the same bytes again and the loop would not end.
      nghttp3_conn_add_write_offset(conn_, stream_id, total);
      // The QUIC stream keeps its own copy until the peer acknowledges it.
      nghttp3_conn_add_ack_offset(conn_, stream_id, total);
      if (fin && stream) {
        co_await stream->shutdown();
        writers_.erase(stream_id);
      }
      // Nothing to write and nothing to finish means no progress, so asking again could spin.
      if (total == 0 && !fin) break;
    }
  } while (flush_again_);
  end_flush();
  co_return ok();
}

// flushing_ must be false before the cancel, because woken waiters test it again and would go back
// to sleep. Setting the expiry anew makes the timer ready for the next flush.
void H3Connection::end_flush() {
  flushing_ = false;
  flush_done_.cancel();
  flush_done_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<Result<H3Message>> H3Connection::read_message(QuicStream& stream, bool whole,
                                                                std::size_t max_body) {
  const int64_t id = stream.id();
  // Set before the first read, since recv_data checks against it and the default of 0 refuses any
  // body byte.
  exchanges_[id].max_body = max_body;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // State is checked before reading, so a message completed by the previous round returns
    // without waiting for more data. The reference is looked up anew each round and not used after
    // the suspension below.
    auto& exchange = exchanges_[id];
    if (exchange.too_long) {
      exchanges_.erase(id);
      co_return h3_error(fmt::format("http3: body longer than {} bytes", max_body));
    }
    if (exchange.done && (!whole || exchange.ended)) {
      auto message = std::move(exchange.message);
      exchanges_.erase(id);
      co_return message;
    }
    auto r = co_await stream.read_some(asio::buffer(buf));
    // The end of the stream is not a failure here: it is passed to nghttp3 as fin, together with
    // any last bytes.
    bool fin = r.ec == asio::error::eof;
    if (!r.ok() && !fin) {
      exchanges_.erase(id);
      co_return h3_error(fmt::format("http3: stream failed: {}", r.ec.message()));
    }
    auto consumed = nghttp3_conn_read_stream(conn_, id, buf.data(), r.n, fin ? 1 : 0);
    if (consumed < 0) {
      exchanges_.erase(id);
      co_return h3_error(fmt::format("http3: {}", nghttp3_strerror(int(consumed))));
    }
    // Input can make nghttp3 queue output of its own, for example on the QPACK streams, so each
    // read is followed by a flush.
    auto flushed = co_await flush();
    if (!flushed) {
      exchanges_.erase(id);
      co_return std::move(flushed).error();
    }
    if (fin) {
      // Marks the end even if no callback did, so after fin the next round returns the message or
      // the length error and does not read again.
      auto& ended = exchanges_[id];
      ended.ended = true;
      if (!ended.done) {
        exchanges_.erase(id);
        co_return h3_error("http3: stream ended before its headers");
      }
    }
  }
}

asio::awaitable<Result<void>> H3Connection::submit(QuicStream& stream, const std::vector<H3Header>& headers,
                                                   std::vector<uint8_t> body, bool request) {
  const int64_t id = stream.id();
  auto nva = h3_nva(headers);
  nghttp3_data_reader reader{Callbacks::read_body};
  const nghttp3_data_reader* dr = body.empty() ? nullptr : &reader;
  // Stored before the submit because read_body looks the body up by stream id. An empty body
  // passes no reader, and nghttp3 then ends the stream after the headers.
  if (dr) outgoing_[id] = Outgoing{std::move(body)};
  int rv = request ? nghttp3_conn_submit_request(conn_, id, nva.data(), nva.size(), dr, nullptr)
                   : nghttp3_conn_submit_response(conn_, id, nva.data(), nva.size(), dr);
  if (rv != 0) {
    outgoing_.erase(id);
    co_return h3_error(fmt::format("http3: {}", nghttp3_strerror(rv)));
  }
  // Must precede the flush, which writes through this pointer. The map doesn't own the stream, so
  // the callers of submit erase the entry before the stream can go away.
  writers_[id] = &stream;
  co_return co_await flush();
}

asio::awaitable<Result<H3Message>> H3Connection::request(const std::vector<H3Header>& headers) {
  // Holds the object across the suspensions, even if the caller drops its last reference
  // meanwhile.
  auto keep = shared_from_this();
  auto opened = co_await quic_->open_stream();
  if (!opened) co_return std::move(opened).error();
  auto stream = std::move(opened).value();
  auto submitted = co_await submit(*stream, headers, {}, true);
  if (!submitted) {
    writers_.erase(stream->id());
    co_return std::move(submitted).error();
  }
  auto response = co_await read_message(*stream, false, 0);
  // The local `stream` dies on return, so its raw pointer has to leave the map first.
  writers_.erase(stream->id());
  co_return response;
}

// Differs from request in sending a body and in waiting for the end of the response's stream, not
// just its headers.
asio::awaitable<Result<H3Message>> H3Connection::fetch(const std::vector<H3Header>& headers,
                                                       std::vector<uint8_t> body, std::size_t max_body) {
  auto keep = shared_from_this();
  auto opened = co_await quic_->open_stream();
  if (!opened) co_return std::move(opened).error();
  auto stream = std::move(opened).value();
  auto submitted = co_await submit(*stream, headers, std::move(body), true);
  if (!submitted) {
    writers_.erase(stream->id());
    co_return std::move(submitted).error();
  }
  auto response = co_await read_message(*stream, true, max_body);
  writers_.erase(stream->id());
  co_return response;
}

asio::awaitable<Result<H3Message>> H3Connection::read_request(QuicStream& stream) {
  auto keep = shared_from_this();
  co_return co_await read_message(stream, false, 0);
}

asio::awaitable<Result<H3Message>> H3Connection::read_whole_request(QuicStream& stream, std::size_t max_body) {
  auto keep = shared_from_this();
  co_return co_await read_message(stream, true, max_body);
}

asio::awaitable<Result<void>> H3Connection::respond(QuicStream& stream,
                                                    const std::vector<H3Header>& headers) {
  auto keep = shared_from_this();
  auto answered = co_await submit(stream, headers, {}, false);
  // The caller owns the stream and may destroy it once this returns, so no pointer to it may stay
  // behind, whether or not the answer went out.
  writers_.erase(stream.id());
  co_return answered;
}

asio::awaitable<Result<void>> H3Connection::respond(QuicStream& stream, const std::vector<H3Header>& headers,
                                                    std::vector<uint8_t> body) {
  auto keep = shared_from_this();
  auto answered = co_await submit(stream, headers, std::move(body), false);
  writers_.erase(stream.id());
  co_return answered;
}

asio::awaitable<void> H3Connection::accept_uni(std::shared_ptr<H3Connection> keep) {
  auto executor = quic_->executor();
  for (;;) {
    auto stream = co_await quic_->accept_uni_stream();
    if (!stream) co_return;
    // Each stream gets its own reader, so a quiet one, such as the control stream, does not hold
    // up the others. Every reader carries `keep` to hold the connection object alive.
    asio::co_spawn(executor, read_uni(keep, std::move(stream).value()), asio::detached);
  }
}

// Feeds one peer stream to nghttp3, which tells from its first bytes whether it is a control,
// QPACK or other stream. The loop ends on a read error, a protocol error, a failed flush or the
// end of the stream.
asio::awaitable<void> H3Connection::read_uni(std::shared_ptr<H3Connection> keep, QuicStreamPtr stream) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await stream->read_some(asio::buffer(buf));
    bool fin = r.ec == asio::error::eof;
    if (!r.ok() && !fin) co_return;
    auto consumed = nghttp3_conn_read_stream(conn_, stream->id(), buf.data(), r.n, fin ? 1 : 0);
    if (consumed < 0) {
      failure_ = nghttp3_strerror(int(consumed));
      co_return;
    }
    auto flushed = co_await flush();
    if (!flushed || fin) co_return;
  }
}

}  // namespace skarn::proxy::quic
