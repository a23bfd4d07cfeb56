#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The controller's own view of one HTTP exchange. The server converts from
// and to the wire form in one place, so routes, layers and their tests never
// see the HTTP library.
namespace skarn::app::api {

// Header fields in arrival order; names are kept lower-case.
class Headers {
 public:
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // The same when it is text: visible ASCII, blanks and tabs only.
  std::optional<std::string_view> get_text(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // How many fields named `name` arrived.
  std::size_t count(std::string_view name) const;
  // Drops every value of `name`, then adds this one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  struct Field {
    std::string name;
    std::string value;
  };
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // "GET", "POST" ... as sent
  std::string target;  // path and query, as sent
  Headers headers;
  std::string body;
  // The body was cut at the server's limit; readers that buffer it refuse.
  bool body_too_large = false;
  // Path parameters of the matched route, percent-decoded, in path order.
  std::vector<std::string> params;

  std::string_view path() const;
  // The text after "?", if the target has one.
  std::optional<std::string_view> query() const;
};

// The server side of an accepted WebSocket, as a stream route sees it: it
// only sends text frames and never reads.
class TextFrameSink {
 public:
  virtual ~TextFrameSink() = default;
  virtual boost::asio::awaitable<boost::system::error_code> send(std::string text) = 0;
};

// What a stream route runs once the connection is handed over; the socket is
// dropped (no close frame) when it returns.
using StreamTask = std::function<boost::asio::awaitable<void>(TextFrameSink&)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, what is sent instead of `body`: a text kept by its maker
  // between requests, written to the socket from there without a copy.
  std::shared_ptr<const std::string> shared_body;
  // Set with status 101: the server completes the WebSocket handshake and
  // runs this instead of answering with the body.
  StreamTask stream;
  // What the server logs (at warning level, before the error) when that
  // handshake fails.
  std::string_view upgrade_failure = "ws upgrade error:";
  // Set by the pipeline when the request reached a route past the access
  // check: the connection is then no longer an unauthenticated one.
  bool admitted = false;

  // Compact JSON text with "application/json".
  static Response json(std::string body, unsigned status = 200);
  static Response json(std::shared_ptr<const std::string> body);
  // Plain text with "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
  // No body and no content type.
  static Response empty(unsigned status);

  // The body sent: the shared one when set.
  std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace skarn::app::api
