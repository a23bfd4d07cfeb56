#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/proxy/read_ahead_buffer.h"
#include "skarn-lib/proxy/vmess/vmess_header.h"

namespace skarn::proxy::vmess {

// The largest caller bytes one chunk carries: the body of a chunk never
// exceeds 16,384 bytes, tag included.
std::size_t max_chunk_payload(Security security);

// The body of one VMess connection whose request has been written: writes
// leave as chunks (a 2-byte length, then the sealed data and its tag, or
// the data in clear with "none"); reads first check the server's response
// header, then open its chunks. An empty chunk from the server is the end
// of the stream. Errors carry the protocol's texts ("invalid response -
// chunk size too large", "aead::Error", ...).
class VmessStream final : public ProxyStream {
 public:
  VmessStream(ProxyStreamPtr inner, const ConnectionKeys& keys);

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  // Takes at most one chunk's worth of the buffer.
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> flush() override;
  // Sends no closing chunk.
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override;

 private:
  // Ensures `n` unread bytes are buffered; the read's error when it fell short.
  asio::awaitable<ErrorCode> fill(std::size_t n);
  asio::awaitable<ErrorCode> read_response_header();
  void next_nonce(std::uint8_t* nonce, std::uint16_t& counter, const Bytes16& iv);

  ProxyStreamPtr inner_;
  ConnectionKeys keys_;

  // Write side.
  std::optional<ChunkAead> sealer_;
  std::uint16_t write_counter_ = 0;
  std::vector<std::uint8_t> out_;

  // Read side.
  std::optional<ChunkAead> opener_;
  std::uint16_t read_counter_ = 0;
  bool header_checked_ = false;
  bool ended_ = false;
  ReadAheadBuffer in_;
  // Opened data of the last chunk the caller's buffer could not take; it
  // lies in in_ before in_.start.
  std::size_t pending_start_ = 0, pending_end_ = 0;
};

// Writes the request, flushes, and returns the body stream.
asio::awaitable<Result<ProxyStreamPtr>> open_vmess_stream(ProxyStreamPtr inner, Request request);

}  // namespace skarn::proxy::vmess
