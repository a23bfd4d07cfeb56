#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/transport/reality/reality_layer.h"

namespace skarn::proxy::vless {

// Whether `data` is a run of whole TLS 1.3 application-data records
// (17 03 03, a length, that many bytes), ending exactly at its end.
bool whole_application_records(std::span<const std::uint8_t> data);

// The Vision flow over a VLESS stream: frames of at most 8,192 content
// bytes (the first of each direction behind the user id and padded with 1
// to 256 random bytes), until a direction leaves framing for good. The
// server ends framing with command 1 or 2; this side sends command 2 once
// the server has shown a TLS 1.3 ServerHello and the bytes to write are
// whole application-data records. After command 2 a direction also sets
// its switch of the splicable REALITY stream below, when there is one, so
// that its bytes bypass the outer TLS layer too.
class VisionStream final : public ProxyStream {
 public:
  // The switches are null when the transport below is not REALITY.
  VisionStream(ProxyStreamPtr inner, const std::array<std::uint8_t, 16>& user_id, transport::SpliceSwitch read_switch,
               transport::SpliceSwitch write_switch);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<ErrorCode> shutdown() override { co_return co_await inner_->shutdown(); }
  void cancel() override { inner_->cancel(); }

  bool writes_direct() const { return write_direct_; }
  // 0 framed, 1 framing ended, 2 direct.
  int read_mode() const { return read_mode_; }
  bool server_uses_tls13() const { return server_tls13_; }

 private:
  // Moves what the input buffer holds of frames to the output; false when
  // it needs more bytes.
  bool decode();
  void sniff(std::span<const std::uint8_t> decoded);

  ProxyStreamPtr inner_;
  std::array<std::uint8_t, 16> user_id_;
  transport::SpliceSwitch read_switch_, write_switch_;

  bool first_write_ = true;
  bool write_direct_ = false;

  std::vector<std::uint8_t> in_;
  std::size_t in_begin_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t out_begin_ = 0;
  bool user_id_skipped_ = false;
  int read_mode_ = 0;
  std::vector<std::uint8_t> sniffed_;
  std::size_t sniff_at_ = 0;
  bool detection_done_ = false;
  bool server_tls13_ = false;
};

}  // namespace skarn::proxy::vless
