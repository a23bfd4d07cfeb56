#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/quic/quic_connection.h"

struct nghttp3_conn;

namespace skarn::proxy::quic {

struct H3Header {
  std::string name;  // lower case; pseudo-headers (":status", ":method" ...) included
  std::string value;
};

struct H3Message {
  std::vector<H3Header> headers;
  // The body, for the exchanges that read one (fetch, read_whole_request).
  std::vector<uint8_t> body;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> get(std::string_view name) const;
};

// The HTTP/3 side of a QUIC connection: its control and QPACK streams, and
// single requests with their responses, either header-only or with small
// bodies held whole in memory. Other bidirectional streams of the
// connection stay the caller's. Lives as long as the QUIC connection (the
// peer's control stream never ends).
class H3Connection : public std::enable_shared_from_this<H3Connection> {
 public:
  static asio::awaitable<Result<std::shared_ptr<H3Connection>>> start(
      std::shared_ptr<QuicConnection> quic);
  ~H3Connection();

  // Client: sends the request on a new stream, finished without a body, and
  // waits for the response's headers.
  asio::awaitable<Result<H3Message>> request(const std::vector<H3Header>& headers);
  // Client: sends the request with `body` (none when empty) and reads the
  // whole response, its body at most `max_body` bytes.
  asio::awaitable<Result<H3Message>> fetch(const std::vector<H3Header>& headers, std::vector<uint8_t> body,
                                           std::size_t max_body);
  // Server: reads a request's headers from a stream the peer opened; an
  // error when the stream ends first.
  asio::awaitable<Result<H3Message>> read_request(QuicStream& stream);
  // Server: the same with the request's body, read until the stream ends;
  // a body over `max_body` bytes is an error.
  asio::awaitable<Result<H3Message>> read_whole_request(QuicStream& stream, std::size_t max_body);
  // Server: answers on that stream with headers only and finishes it.
  asio::awaitable<Result<void>> respond(QuicStream& stream, const std::vector<H3Header>& headers);
  // Server: answers with headers and `body` and finishes the stream.
  asio::awaitable<Result<void>> respond(QuicStream& stream, const std::vector<H3Header>& headers,
                                        std::vector<uint8_t> body);

  struct Callbacks;

 private:
  explicit H3Connection(std::shared_ptr<QuicConnection> quic);
  asio::awaitable<Result<void>> flush();
  void end_flush();
  // Reads until the message's headers are in, or with `whole` until the
  // stream has ended with its body.
  asio::awaitable<Result<H3Message>> read_message(QuicStream& stream, bool whole, std::size_t max_body);
  // Submits headers and an optional body on `stream` and sends them.
  asio::awaitable<Result<void>> submit(QuicStream& stream, const std::vector<H3Header>& headers,
                                       std::vector<uint8_t> body, bool request);
  asio::awaitable<void> accept_uni(std::shared_ptr<H3Connection> keep);
  asio::awaitable<void> read_uni(std::shared_ptr<H3Connection> keep, QuicStreamPtr stream);

  struct Exchange {
    H3Message message;
    bool done = false;   // the headers are in
    bool ended = false;  // the message is complete
    std::size_t max_body = 0;
    bool too_long = false;
  };

  std::shared_ptr<QuicConnection> quic_;
  nghttp3_conn* conn_ = nullptr;
  QuicStreamPtr control_, encoder_, decoder_;
  std::map<int64_t, QuicStream*> writers_;
  std::map<int64_t, Exchange> exchanges_;
  // Bodies being sent, kept until written (the QUIC stream copies them).
  struct Outgoing {
    std::vector<uint8_t> bytes;
    bool sent = false;
    uint64_t acked = 0;
  };
  std::map<int64_t, Outgoing> outgoing_;
  bool flushing_ = false;
  bool flush_again_ = false;
  // Wakes the callers that wait for the flush in progress to cover their data.
  asio::steady_timer flush_done_;
  std::optional<std::string> failure_;
};

}  // namespace skarn::proxy::quic
