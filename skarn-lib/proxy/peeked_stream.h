#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarn-lib/proxy/proxy_stream.h"

namespace skarn::proxy {

// A stream that first replays the bytes already read from it (by a sniffer,
// or a handshake's parser that read past the request), then reads on from
// the inner stream. Writes go straight through.
class PeekedStream final : public ProxyStream {
 public:
  PeekedStream(std::vector<std::uint8_t> buffer, ProxyStreamPtr inner)
      : buffer_(std::move(buffer)), inner_(std::move(inner)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<IoResult> write_some_vectored(
      std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<ErrorCode> flush() override;
  asio::awaitable<ErrorCode> shutdown() override;
  void cancel() override { inner_->cancel(); }
  // Lends as the inner stream does: the replayed bytes first, as a run of
  // their own, then the inner stream's runs, so a relay over a sniffed
  // stream of the stack copies no more than over the stream itself.
  bool lends_memory() const override { return inner_->lends_memory(); }
  asio::awaitable<LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override;
  void release_read(std::size_t n) override;
  asio::awaitable<LentBytes<std::uint8_t>> write_lent() override { return inner_->write_lent(); }
  void commit_write(std::size_t n) override { inner_->commit_write(n); }
  std::size_t unsent() override { return inner_->unsent(); }
  // Once the replay is done: what the inner stream is.
  ProxyStream* replayed_inner() { return buffer_.empty() ? inner_.get() : nullptr; }
  // What is left to replay, and the stream read after it: a relay hands the
  // rest on itself and then relays the inner stream's bytes, and ends the
  // replay with skip_replay().
  std::span<const std::uint8_t> unreplayed() const { return {buffer_.data() + position_, buffer_.size() - position_}; }
  ProxyStream& inner() { return *inner_; }
  void skip_replay() { advance(buffer_.size() - position_); }

 private:
  std::vector<std::uint8_t> buffer_;
  ProxyStreamPtr inner_;
  std::size_t position_ = 0;

  // Past `n` more replayed bytes; the buffer goes once all are.
  void advance(std::size_t n);
};

}  // namespace skarn::proxy
