/*
 * Wraps a stream so that the first write goes out as the body of an HTTP upgrade request and the
 * first response head is removed from what is read. Each direction has its own pending flag, and
 * once that is cleared its data passes through to the inner stream unchanged. Reads first hand out
 * payload that arrived together with the head.
 */
#include "skarn-lib/proxy/shadowsocks/obfs_http_stream.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"

namespace skarn::proxy::shadowsocks {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

ObfsHttpStream::ObfsHttpStream(ProxyStreamPtr inner, std::string host, std::uint16_t port)
    : inner_(std::move(inner)), host_(std::move(host)), port_(port) {}

std::string ObfsHttpStream::request_head(const std::string& host, std::uint16_t port, std::size_t content_length) {
  // Sixteen bytes become the WebSocket key; the last two pick the version numbers in the user
  // agent.
  std::array<std::uint8_t, 18> random{};
  random_fill(random);
  const std::string key = encoding::encode_base64(std::span<const std::uint8_t>(random.data(), 16));
  // Port 80 is the HTTP default, so it is left out of the Host line.
  const std::string host_line = port == 80 ? host : fmt::format("{}:{}", host, port);
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nContent-Length: {}\r\n\r\n",
      host_line, random[16] % 54, random[17] % 2, key, content_length);
}

asio::awaitable<IoResult> ObfsHttpStream::write_some(asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  if (!request_pending_) co_return co_await inner_->write_some(buffer);
  std::string first = request_head(host_, port_, buffer.size());
  first.append(static_cast<const char*>(buffer.data()), buffer.size());
  // Head and first payload are sent together, and the flag is cleared only once all of it is
  // written.
  auto r = co_await write_all(*inner_, asio::buffer(first));
  if (r.ec) co_return IoResult{r.ec, 0};
  request_pending_ = false;
  // Counts only the caller's bytes; including the head would report more than was passed in.
  co_return IoResult{{}, buffer.size()};
}

asio::awaitable<IoResult> ObfsHttpStream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  while (head_pending_) {
    const std::size_t at = received_.size();
    // Limits how much is held while no end of head has been seen. It is tested before each read,
    // so the last read may pass the limit by less than one chunk.
    if (at >= kMaxHead)
      co_return IoResult{boost::system::errc::make_error_code(boost::system::errc::bad_message), 0};
    received_.resize(at + kReadChunk);
    auto r = co_await inner_->read_some(asio::buffer(received_.data() + at, kReadChunk));
    received_.resize(at + r.n);
    // The inner stream ending inside the head is an error, not a clean end of data.
    if (r.ec) co_return IoResult{r.ec == asio::error::eof ? ErrorCode(make_error_code(IoKind::UnexpectedEof)) : r.ec, 0};
    const std::string_view seen(reinterpret_cast<const char*>(received_.data()), received_.size());
    // The end may straddle two reads: search from just before this read.
    const auto end = seen.find(kHeadEnd, at >= 3 ? at - 3 : 0);
    if (end != std::string_view::npos) {
      // Bytes after the marker are already payload and stay for the caller.
      received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(end + kHeadEnd.size()));
      head_pending_ = false;
    }
  }
  // These bytes came before anything still in the inner stream, so they go first. With 10 left and
  // a 4-byte buffer, three reads return 4, 4 and 2.
  if (received_pos_ < received_.size()) {
    const std::size_t n = std::min(buffer.size(), received_.size() - received_pos_);
    std::memcpy(buffer.data(), received_.data() + received_pos_, n);
    received_pos_ += n;
    if (received_pos_ == received_.size()) {
      // The head is read only once, so the buffer is not needed again and its memory can be
      // released.
      received_.clear();
      received_.shrink_to_fit();
      received_pos_ = 0;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await inner_->read_some(buffer);
}

asio::awaitable<ErrorCode> ObfsHttpStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<ErrorCode> ObfsHttpStream::shutdown() { co_return co_await inner_->shutdown(); }

void ObfsHttpStream::cancel() { inner_->cancel(); }

}  // namespace skarn::proxy::shadowsocks
