#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>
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
  // The first header of that name, compared without regard to case.
  std::optional<std::string> get(std::string_view name) const;
};

// The HTTP/3 side of a QUIC connection for header-only exchanges: its
// control and QPACK streams, requests without bodies and their responses.
// Other bidirectional streams of the connection stay the caller's. Lives
// as long as the QUIC connection (the peer's control stream never ends).
class H3Connection : public std::enable_shared_from_this<H3Connection> {
 public:
  static asio::awaitable<Result<std::shared_ptr<H3Connection>>> start(
      std::shared_ptr<QuicConnection> quic);
  ~H3Connection();

  // Client: sends the request on a new stream, finished without a body, and
  // waits for the response's headers.
  asio::awaitable<Result<H3Message>> request(const std::vector<H3Header>& headers);
  // Server: reads a request's headers from a stream the peer opened; an
  // error when the stream ends first.
  asio::awaitable<Result<H3Message>> read_request(QuicStream& stream);
  // Server: answers on that stream with headers only and finishes it.
  asio::awaitable<Result<void>> respond(QuicStream& stream, const std::vector<H3Header>& headers);

  struct Callbacks;

 private:
  explicit H3Connection(std::shared_ptr<QuicConnection> quic);
  asio::awaitable<Result<void>> flush();
  asio::awaitable<Result<H3Message>> read_headers(QuicStream& stream);
  asio::awaitable<void> accept_uni(std::shared_ptr<H3Connection> keep);
  asio::awaitable<void> read_uni(std::shared_ptr<H3Connection> keep, QuicStreamPtr stream);

  struct Exchange {
    H3Message message;
    bool done = false;
  };

  std::shared_ptr<QuicConnection> quic_;
  nghttp3_conn* conn_ = nullptr;
  QuicStreamPtr control_, encoder_, decoder_;
  std::map<int64_t, QuicStream*> writers_;
  std::map<int64_t, Exchange> exchanges_;
  bool flushing_ = false;
  bool flush_again_ = false;
  std::optional<std::string> failure_;
};

}  // namespace skarn::proxy::quic
