/*
 * Wraps an inner stream in length-prefixed, padded frames and lets each direction leave that
 * framing on its own. Reads gather raw bytes in in_, decode() moves frame content to out_, and
 * sniff() looks through that content for the server's TLS version. Its finding lets write_some()
 * send the last framed piece, so writes can go direct only after reads have shown a TLS 1.3
 * server.
 */
#include "skarn-lib/proxy/vless/vision_stream.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/protocol_error.h"

namespace skarn::proxy::vless {
namespace {

constexpr const char* kVisionLog = "skarn::proxy::vless::vision";
constexpr std::size_t kVisionMaxContent = 8192;
constexpr std::size_t kVisionSniffLimit = 65536;
constexpr std::uint8_t kVisionPaddingContinues = 0;
constexpr std::uint8_t kVisionDirect = 2;
// The supported_versions extension as a TLS 1.3 ServerHello carries it: type 0x002b, length 2,
// version 0x0304.
constexpr std::uint8_t kTls13Marker[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

}  // namespace

bool whole_application_records(std::span<const std::uint8_t> data) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 5 || data[at] != 0x17 || data[at + 1] != 0x03 || data[at + 2] != 0x03) return false;
    at += 5 + (std::size_t(data[at + 3]) << 8 | data[at + 4]);
  }
  // A cut-off last record moves `at` past the end, so the sizes differ. A header announcing 16
  // bytes gives 21: true for 21 bytes of data, false for 15.
  return at == data.size() && !data.empty();
}

VisionStream::VisionStream(ProxyStreamPtr inner, const std::array<std::uint8_t, 16>& user_id,
                           transport::SpliceSwitch read_switch, transport::SpliceSwitch write_switch)
    : inner_(std::move(inner)), user_id_(user_id), read_switch_(std::move(read_switch)),
      write_switch_(std::move(write_switch)) {}

asio::awaitable<IoResult> VisionStream::write_some(asio::const_buffer buffer) {
  if (write_direct_) co_return co_await inner_->write_some(buffer);
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  // Takes at most 8192 bytes and reports that count, so a caller with 20000 has to write the rest
  // in further calls.
  const std::size_t n = std::min(buffer.size(), kVisionMaxContent);
  const std::span<const std::uint8_t> content(data, n);
  // Judged on the piece taken, not the whole buffer: if the cut falls inside a record, the piece
  // goes out with command 0 and framing goes on. An empty buffer still produces a frame.
  const std::uint8_t command =
      n > 0 && server_tls13_ && whole_application_records(content) ? kVisionDirect : kVisionPaddingContinues;
  std::size_t padding = 0;
  std::vector<std::uint8_t> frame;
  frame.reserve(16 + 5 + n + 256);
  if (first_write_) {
    first_write_ = false;
    frame.insert(frame.end(), user_id_.begin(), user_id_.end());
    std::uint8_t r = 0;
    RAND_bytes(&r, 1);
    // Maps the random byte 0..255 to 1..256. The top value needs both length bytes: 256 is written
    // as 01 00.
    padding = std::size_t(r) + 1;
  }
  frame.push_back(command);
  frame.push_back(std::uint8_t(n >> 8));
  frame.push_back(std::uint8_t(n));
  frame.push_back(std::uint8_t(padding >> 8));
  frame.push_back(std::uint8_t(padding));
  frame.insert(frame.end(), data, data + n);
  const std::size_t at = frame.size();
  frame.resize(at + padding);
  if (padding > 0) RAND_bytes(frame.data() + at, int(padding));
  auto written = co_await write_all(*inner_, asio::buffer(frame));
  if (written.ec) co_return IoResult{written.ec, 0};
  if (written.n < frame.size()) co_return IoResult{asio::error::broken_pipe, 0};
  if (command == kVisionDirect) {
    // The last frame has to leave through the layer below before the switch is set, because later
    // bytes go around that layer.
    if (auto ec = co_await inner_->flush(); ec) co_return IoResult{ec, 0};
    log::debug(kVisionLog, "Vision: writes go direct");
    write_direct_ = true;
    if (write_switch_) write_switch_->store(true, std::memory_order_release);
  }
  // Counts the caller's bytes alone; id, header and padding are left out.
  co_return IoResult{ErrorCode{}, n};
}

// Handles one step per call, the id or a single frame, and returns true on progress, even when a
// frame had no content. The caller repeats it until it returns false.
bool VisionStream::decode() {
  const std::size_t have = in_.size() - in_begin_;
  const std::uint8_t* p = in_.data() + in_begin_;
  if (!user_id_skipped_) {
    // Waits for 16 bytes of id and 5 of header. The id is skipped without being compared.
    if (have < 21) return false;
    in_begin_ += 16;
    user_id_skipped_ = true;
    return true;
  }
  if (have < 5) return false;
  const std::uint8_t command = p[0];
  const std::size_t content = std::size_t(p[1]) << 8 | p[2];
  const std::size_t padding = std::size_t(p[3]) << 8 | p[4];
  if (have < 5 + content + padding) return false;
  const std::size_t out_at = out_.size();
  out_.insert(out_.end(), p + 5, p + 5 + content);
  in_begin_ += 5 + content + padding;
  if (command == 1 || command == 2) {
    read_mode_ = command;
    // The bytes behind the ending frame are plain content. They move to out_ now, because
    // read_some() no longer looks at in_ once read_mode_ is set.
    out_.insert(out_.end(), in_.begin() + std::ptrdiff_t(in_begin_), in_.end());
    in_.clear();
    in_begin_ = 0;
  }
  // Passes on just what this call added. The span is built after the inserts, which may have moved
  // the storage of out_.
  sniff({out_.data() + out_at, out_.size() - out_at});
  if (read_mode_ == 2) {
    log::debug(kVisionLog, "Vision: reads go direct");
    if (read_switch_) read_switch_->store(true, std::memory_order_release);
  }
  return true;
}

void VisionStream::sniff(std::span<const std::uint8_t> decoded) {
  if (detection_done_ || decoded.empty()) return;
  // Cannot wrap below zero: once sniffed_ reaches the limit, detection is done and this line is no
  // longer reached.
  const std::size_t room = kVisionSniffLimit - sniffed_.size();
  sniffed_.insert(sniffed_.end(), decoded.begin(), decoded.begin() + std::ptrdiff_t(std::min(room, decoded.size())));
  while (sniffed_.size() - sniff_at_ >= 5) {
    const std::uint8_t* rec = sniffed_.data() + sniff_at_;
    const std::size_t len = std::size_t(rec[3]) << 8 | rec[4];
    if (rec[0] == 0x16 && rec[1] == 3 && rec[2] == 3 && sniffed_.size() - sniff_at_ > 5 && rec[5] == 2) {
      // The search ends with the record or with the bytes at hand, whichever is shorter, so a
      // match in a later record does not count.
      const std::uint8_t* end = rec + std::min(5 + len, sniffed_.size() - sniff_at_);
      server_tls13_ = std::search(rec + 5, end, std::begin(kTls13Marker), std::end(kTls13Marker)) != end;
      detection_done_ = true;
      sniffed_ = {};
      return;
    }
    if (sniffed_.size() - sniff_at_ < 5 + len) break;
    sniff_at_ += 5 + len;
  }
  // Gives up after 65536 bytes without a ServerHello; server_tls13_ stays false, and writes stay
  // framed.
  if (sniffed_.size() >= kVisionSniffLimit) {
    detection_done_ = true;
    sniffed_ = {};
  }
}

asio::awaitable<IoResult> VisionStream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  while (true) {
    if (out_begin_ < out_.size()) {
      const std::size_t n = std::min(buffer.size(), out_.size() - out_begin_);
      std::memcpy(buffer.data(), out_.data() + out_begin_, n);
      out_begin_ += n;
      if (out_begin_ == out_.size()) {
        out_.clear();
        out_begin_ = 0;
      }
      co_return IoResult{ErrorCode{}, n};
    }
    // Reached only with out_ empty, so content decoded earlier is delivered before bytes read
    // directly.
    if (read_mode_ != 0) co_return co_await inner_->read_some(buffer);
    if (decode()) continue;
    // Consumed bytes are dropped only when more input is needed, not after each frame.
    if (in_begin_ > 0) {
      in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(in_begin_));
      in_begin_ = 0;
    }
    const std::size_t at = in_.size();
    in_.resize(at + kVisionMaxContent);
    auto r = co_await inner_->read_some(asio::buffer(in_.data() + at, kVisionMaxContent));
    in_.resize(at + r.n);
    // Bytes that came with an error are decoded first.
    if (r.n > 0) continue;
    // Leftover input at end of stream means a frame was cut off, which is an error; an end between
    // frames is a plain eof.
    if (r.ec == asio::error::eof && !in_.empty())
      co_return IoResult{protocol_error("connection closed with incomplete Vision frame"), 0};
    co_return IoResult{r.ec ? r.ec : ErrorCode(asio::error::eof), 0};
  }
}

}  // namespace skarn::proxy::vless
