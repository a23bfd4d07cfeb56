#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::shadowsocks {
namespace {

// Input is buffered so that a chunk's length and payload usually come from
// one socket read.
constexpr std::size_t kInBuffer = 64 * 1024 + 64;
// Plaintext taken per write: several chunks go out in one socket write.
constexpr std::size_t kMaxWrite = 8 * kMaxChunkPayload;
constexpr std::size_t kLengthBlock = 2 + kTagSize;

ErrorCode bad_message() { return boost::system::errc::make_error_code(boost::system::errc::bad_message); }
ErrorCode unexpected_end() { return ErrorCode(make_error_code(IoKind::UnexpectedEof)); }

}  // namespace

ShadowsocksStream::ShadowsocksStream(ProxyStreamPtr inner, const CipherSpec& spec, std::vector<std::uint8_t> key,
                                     std::vector<std::uint8_t> salt, std::vector<std::uint8_t> header)
    : inner_(std::move(inner)), spec_(spec), key_(std::move(key)), salt_(std::move(salt)), header_(std::move(header)) {}

void ShadowsocksStream::encode(const std::uint8_t* data, std::size_t size) {
  if (!spec_.aead()) {
    const std::size_t at = out_.size();
    out_.insert(out_.end(), data, data + size);
    rc4_out_->apply({out_.data() + at, size});
    return;
  }
  while (size > 0) {
    const std::size_t n = std::min(size, kMaxChunkPayload);
    const std::size_t at = out_.size();
    out_.resize(at + kLengthBlock + n + kTagSize);
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    sealer_->seal(length, out_.data() + at);
    sealer_->seal({data, n}, out_.data() + at + kLengthBlock);
    data += n;
    size -= n;
  }
}

asio::awaitable<IoResult> ShadowsocksStream::write_some(asio::const_buffer buffer) {
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  const std::size_t take = std::min(buffer.size(), kMaxWrite);
  if (started_ && take == 0) co_return IoResult{};
  out_.clear();
  if (!started_) {
    started_ = true;
    out_ = salt_;
    if (spec_.aead()) {
      sealer_.emplace(spec_, session_subkey(key_, salt_));
    } else {
      rc4_out_.emplace(key_, salt_);
    }
    // The header shares the first chunk with the first payload.
    std::vector<std::uint8_t> first = std::move(header_);
    first.insert(first.end(), data, data + take);
    encode(first.data(), first.size());
  } else {
    encode(data, take);
  }
  auto written = co_await write_all(*inner_, asio::buffer(out_));
  if (written.ec) co_return IoResult{written.ec, 0};
  co_return IoResult{{}, take};
}

asio::awaitable<ErrorCode> ShadowsocksStream::fill(std::size_t n) {
  if (in_.empty()) in_.resize(kInBuffer);
  if (in_end_ - in_start_ >= n) co_return ErrorCode{};
  if (in_start_ + n > in_.size()) {
    std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  while (in_end_ - in_start_ < n) {
    auto r = co_await inner_->read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_));
    in_end_ += r.n;
    if (r.ec && in_end_ - in_start_ < n) co_return r.ec;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> ShadowsocksStream::read_salt() {
  if (auto ec = co_await fill(spec_.salt_size)) {
    co_return (ec == asio::error::eof && in_end_ > in_start_) ? unexpected_end() : ec;
  }
  peer_salt_.assign(in_.data() + in_start_, in_.data() + in_start_ + spec_.salt_size);
  in_start_ += spec_.salt_size;
  if (spec_.aead()) {
    opener_.emplace(spec_, session_subkey(key_, peer_salt_));
  } else {
    rc4_in_.emplace(key_, peer_salt_);
  }
  co_return ErrorCode{};
}

asio::awaitable<IoResult> ShadowsocksStream::read_some(asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  if (buffer.size() == 0) co_return IoResult{};
  if (plain_pos_ < plain_.size()) {
    const std::size_t n = std::min(buffer.size(), plain_.size() - plain_pos_);
    std::memcpy(out, plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return IoResult{{}, n};
  }
  if (peer_salt_.empty()) {
    if (auto ec = co_await read_salt()) co_return IoResult{ec, 0};
  }
  if (!spec_.aead()) {
    if (in_end_ > in_start_) {
      const std::size_t n = std::min(buffer.size(), in_end_ - in_start_);
      std::memcpy(out, in_.data() + in_start_, n);
      in_start_ += n;
      rc4_in_->apply({out, n});
      co_return IoResult{{}, n};
    }
    auto r = co_await inner_->read_some(buffer);
    rc4_in_->apply({out, r.n});
    co_return r;
  }
  for (;;) {
    if (auto ec = co_await fill(kLengthBlock)) {
      co_return IoResult{(ec == asio::error::eof && in_end_ > in_start_) ? unexpected_end() : ec, 0};
    }
    std::uint8_t length[2];
    if (!opener_->open({in_.data() + in_start_, kLengthBlock}, length)) co_return IoResult{bad_message(), 0};
    const std::size_t n = (std::size_t(length[0]) << 8) | length[1];
    if (n > kMaxChunkPayload) co_return IoResult{bad_message(), 0};
    in_start_ += kLengthBlock;
    if (auto ec = co_await fill(n + kTagSize)) {
      co_return IoResult{ec == asio::error::eof ? unexpected_end() : ec, 0};
    }
    const std::span<const std::uint8_t> sealed(in_.data() + in_start_, n + kTagSize);
    std::uint8_t* target = out;
    if (buffer.size() < n) {
      plain_.resize(n);
      plain_pos_ = 0;
      target = plain_.data();
    }
    if (!opener_->open(sealed, target)) co_return IoResult{bad_message(), 0};
    in_start_ += n + kTagSize;
    // An empty chunk still carries its payload tag; a read returns data.
    if (n == 0) continue;
    if (target == out) co_return IoResult{{}, n};
    std::memcpy(out, plain_.data(), buffer.size());
    plain_pos_ = buffer.size();
    co_return IoResult{{}, buffer.size()};
  }
}

asio::awaitable<ErrorCode> ShadowsocksStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<ErrorCode> ShadowsocksStream::shutdown() {
  // A connection that never wrote still tells the server its target.
  if (!started_) {
    auto r = co_await write_some(asio::const_buffer());
    if (r.ec) co_return r.ec;
  }
  co_return co_await inner_->shutdown();
}

void ShadowsocksStream::cancel() { inner_->cancel(); }

}  // namespace skarn::proxy::shadowsocks
