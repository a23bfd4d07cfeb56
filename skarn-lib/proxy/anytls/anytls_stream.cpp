/*
 * Turns a TLS byte stream into the data of one framed stream and back. A read takes early bytes
 * first, then the rest of the current PSH frame or the next header; other frames go to a handler
 * that may end the reads. The read side keeps a buffer window, a count of data bytes left and a
 * lasting end code, while the write side has its own buffer and flag, so the directions share no
 * changing state but the TLS stream. Run at most one read and one write at a time.
 */
#include "skarn-lib/proxy/anytls/anytls_stream.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/anytls/anytls_frame.h"

namespace skarn::proxy::anytls {

namespace {

constexpr std::string_view kAnytlsStreamLog = "skarn::proxy::anytls";

class AnytlsStream final : public ProxyStream {
 public:
  AnytlsStream(ProxyStreamPtr tls, std::uint32_t stream_id, StreamRole role, std::vector<std::uint8_t> early)
      : tls_(std::move(tls)), id_(stream_id), role_(std::move(role)), early_(std::move(early)) {
    // Sized, not just reserved, because `fill` takes `in_.size()` as the room it may read into;
    // `out_` is only reserved, as its size is the length of the frame being sent.
    in_.resize(kInitialBuffer);
    out_.reserve(kFrameHeaderSize + kChunkSize);
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer out) override {
    if (out.size() == 0) co_return IoResult{};
    auto* dst = static_cast<std::uint8_t*>(out.data());
    // Early bytes are already unframed, so they bypass the parser and leave `psh_left_` alone.
    // They also come before the check of `read_end_`.
    if (early_pos_ < early_.size()) {
      const std::size_t n = std::min(out.size(), early_.size() - early_pos_);
      std::memcpy(dst, early_.data() + early_pos_, n);
      early_pos_ += n;
      co_return IoResult{{}, n};
    }
    for (;;) {
      if (read_end_) co_return IoResult{read_end_, 0};
      if (psh_left_ > 0) {
        // Capped by the frame as well as by the caller: with 100 bytes left and room for 4096,
        // `want` is 100, so the next frame's header is never handed out as data.
        const std::size_t want = std::min(out.size(), psh_left_);
        if (buffered() > 0) {
          const std::size_t n = std::min(want, buffered());
          std::memcpy(dst, in_.data() + begin_, n);
          begin_ += n;
          psh_left_ -= n;
          co_return IoResult{{}, n};
        }
        // Nothing buffered: the frame's data goes straight to the caller.
        auto r = co_await tls_->read_some(asio::buffer(dst, want));
        if (!r.ok()) {
          end_reads(r.ec, true);
          continue;
        }
        psh_left_ -= r.n;
        co_return IoResult{{}, r.n};
      }
      // `fill` may return short or with the reads ended, so the loop starts over and checks both
      // again.
      if (buffered() < kFrameHeaderSize) {
        co_await fill(kFrameHeaderSize);
        continue;
      }
      const std::uint8_t* h = in_.data() + begin_;
      const std::uint8_t command = h[0];
      // Both fields are big-endian: id bytes 0, 0, 0, 1 give 1, and length bytes 0x01, 0x2C give
      // 300.
      const std::uint32_t id = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) |
                               (std::uint32_t{h[3]} << 8) | h[4];
      const std::size_t length = (std::size_t{h[5]} << 8) | h[6];
      // The data need not be buffered yet, so a large PSH frame is streamed in pieces. An empty
      // one leaves `psh_left_` at 0 and the loop goes on to the next header.
      if (command == kCmdPsh && id == id_) {
        begin_ += kFrameHeaderSize;
        psh_left_ = length;
        continue;
      }
      // Any other frame is taken whole, then acted on or dropped.
      if (buffered() < kFrameHeaderSize + length) {
        co_await fill(kFrameHeaderSize + length);
        continue;
      }
      // The span points into `in_` and stays valid after `begin_` moves on, but only until the
      // next `fill`, which may shift or reallocate the buffer.
      const std::span<const std::uint8_t> data(in_.data() + begin_ + kFrameHeaderSize, length);
      begin_ += kFrameHeaderSize + length;
      on_control_frame(command, id, data);
    }
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer in) override {
    if (in.size() == 0) co_return IoResult{};
    if (write_ended_) co_return IoResult{asio::error::broken_pipe, 0};
    // May take less than offered, so callers loop: with 16 KiB chunks, 40000 bytes go out as
    // 16384, 16384 and 7232. The chunk size must also fit the 16-bit length field.
    const std::size_t n = std::min(in.size(), kChunkSize);
    // Header and data in one buffer: one TLS record per frame.
    const auto header = frame_header(kCmdPsh, id_, static_cast<std::uint16_t>(n));
    out_.assign(header.begin(), header.end());
    const auto* src = static_cast<const std::uint8_t*>(in.data());
    out_.insert(out_.end(), src, src + n);
    auto wrote = co_await write_all(*tls_, asio::buffer(out_));
    if (!wrote.ok()) {
      log_write_failure("PSH", wrote.ec);
      co_return IoResult{wrote.ec, 0};
    }
    if (auto ec = co_await tls_->flush()) {
      log_flush_failure("PSH", ec);
      co_return IoResult{ec, 0};
    }
    // Counts the caller's bytes only, without the frame header.
    co_return IoResult{{}, n};
  }

  asio::awaitable<ErrorCode> flush() override { co_return co_await tls_->flush(); }

  asio::awaitable<ErrorCode> shutdown() override {
    if (write_ended_) co_return ErrorCode{};
    // Set before the first suspension, so a repeated shutdown returns success without a second FIN
    // and later non-empty writes get `broken_pipe`. Reads are not affected.
    write_ended_ = true;
    // The UDP side of the inbound ends without a FIN: the session just stops.
    if (role_.side == StreamRole::kServerUdp) co_return co_await tls_->flush();
    ErrorCode failed;
    const auto fin = frame_header(kCmdFin, id_, 0);
    auto wrote = co_await write_all(*tls_, asio::buffer(fin));
    if (!wrote.ok()) {
      failed = wrote.ec;
      log_write_failure("FIN", failed);
    }
    // The flush is tried even after a failed write; the first error is the one returned.
    if (auto ec = co_await tls_->flush()) {
      log_flush_failure("FIN", ec);
      if (!failed) failed = ec;
    }
    co_return failed;
  }

  void cancel() override { tls_->cancel(); }

 private:
  static constexpr std::size_t kInitialBuffer = 32 * 1024;

  std::size_t buffered() const { return end_ - begin_; }

  // Reads more from the TLS stream until at least `need` bytes are
  // buffered or the reads have ended.
  asio::awaitable<void> fill(std::size_t need) {
    // Moves the unread bytes to the front, so that the free space is one block and `end_` equals
    // the number of bytes held.
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    // A frame that is not ours to stream can carry up to 65535 bytes, more than the initial 32
    // KiB. The buffer keeps its larger size afterwards.
    if (in_.size() < need) in_.resize(need);
    // Makes a single read, which may leave less than `need`. There is room for it, because callers
    // ask for more than is buffered and `begin_` is now 0.
    auto r = co_await tls_->read_some(asio::buffer(in_.data() + end_, in_.size() - end_));
    if (!r.ok()) {
      // Bytes still held mean a header or frame was cut short.
      end_reads(r.ec, end_ > 0);
      co_return;
    }
    end_ += r.n;
  }

  // Gets the frames `read_some` does not stream: other commands, and PSH for a foreign id. It ends
  // the reads by setting `read_end_`, which the caller's loop returns on its next turn; commands
  // not named here are dropped.
  void on_control_frame(std::uint8_t command, std::uint32_t id, std::span<const std::uint8_t> data) {
    if (role_.side == StreamRole::kClient) {
      if (id != id_) {
        log::debug(kAnytlsStreamLog, "anytls {} ignores frame for unexpected stream id {}", role_.label, id);
        return;
      }
      if (command == kCmdFin) {
        read_end_ = asio::error::eof;
      } else if (command == kCmdAlert) {
        log::warn(kAnytlsStreamLog, "anytls {} alert: {}", role_.label, alert_text(data));
        read_end_ = asio::error::eof;
      }
      return;
    }
    // PSH for our own id was taken in `read_some`, so the id is foreign here.
    if (command == kCmdPsh) {
      if (role_.side == StreamRole::kServer)
        log::warn(kAnytlsStreamLog, "anytls inbound PSH on unexpected stream_id={} (expected {}) from {}, ignoring",
                  id, id_, role_.label);
      return;
    }
    if (id != id_) return;
    if (command == kCmdFin) {
      read_end_ = asio::error::eof;
    } else if (command == kCmdAlert && role_.side == StreamRole::kServer) {
      log::warn(kAnytlsStreamLog, "anytls inbound alert from {}: {}", role_.label, alert_text(data));
      read_end_ = asio::error::eof;
    }
  }

  // The TLS stream failed or ended; `inside_frame`: with a frame begun.
  void end_reads(ErrorCode ec, bool inside_frame) {
    // The wording changes only the log line; readers get the original code. A UDP inbound logs
    // nothing.
    const std::string reason = (ec == asio::error::eof && inside_frame) ? "unexpected eof" : ec.message();
    if (role_.side == StreamRole::kClient) {
      log::debug(kAnytlsStreamLog, "anytls {} read frame failed: {}", role_.label, reason);
    } else if (role_.side == StreamRole::kServer) {
      log::debug(kAnytlsStreamLog, "anytls inbound read frame error (src={}): {}", role_.label, reason);
    }
    read_end_ = ec;
  }

  void log_write_failure(std::string_view what, const ErrorCode& ec) const {
    if (role_.side == StreamRole::kClient) {
      log::debug(kAnytlsStreamLog, "anytls {} send {} failed: {}", role_.label, what, ec.message());
    } else if (role_.side == StreamRole::kServer) {
      // On the server side `what` only selects the message, and anything but "FIN" is reported as
      // PSH data.
      if (what == "FIN") {
        log::debug(kAnytlsStreamLog, "anytls inbound send FIN failed (src={}): {}", role_.label, ec.message());
      } else {
        log::debug(kAnytlsStreamLog, "anytls inbound PSH data write failed (src={}): {}", role_.label, ec.message());
      }
    }
  }

  void log_flush_failure(std::string_view what, const ErrorCode& ec) const {
    if (role_.side == StreamRole::kClient) {
      log::debug(kAnytlsStreamLog, "anytls {} flush {} failed: {}", role_.label, what, ec.message());
    } else if (role_.side == StreamRole::kServer) {
      log::debug(kAnytlsStreamLog, "anytls inbound flush failed (src={}): {}", role_.label, ec.message());
    }
  }

  ProxyStreamPtr tls_;
  std::uint32_t id_;
  StreamRole role_;
  std::vector<std::uint8_t> early_;
  std::size_t early_pos_ = 0;
  // Received bytes not yet taken: [begin_, end_).
  std::vector<std::uint8_t> in_;
  // `begin_ <= end_ <= in_.size()` holds throughout; equal offsets mean nothing is buffered.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Data bytes of the current PSH frame still to deliver.
  std::size_t psh_left_ = 0;
  // Unset while reads are open. Once set it is never cleared, and non-empty reads keep returning
  // it after the early bytes are used up.
  ErrorCode read_end_;
  bool write_ended_ = false;
  std::vector<std::uint8_t> out_;
};

}  // namespace

// Takes over the TLS stream, whose next byte must start a frame header, since the parser begins
// with no PSH data pending.
ProxyStreamPtr make_anytls_stream(ProxyStreamPtr tls, std::uint32_t stream_id, StreamRole role,
                                  std::vector<std::uint8_t> early_data) {
  return std::make_unique<AnytlsStream>(std::move(tls), stream_id, std::move(role), std::move(early_data));
}

}  // namespace skarn::proxy::anytls
