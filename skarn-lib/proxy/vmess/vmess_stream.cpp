/*
 * Carries a proxied byte stream over an inner stream as length-prefixed chunks, sealed or in clear
 * depending on the connection's security. open_vmess_stream sends the request first and then hands
 * the inner stream to a VmessStream, so chunks follow the request on the wire. Writes build one
 * chunk at a time in out_. Reads go through the read-ahead buffer in_: the response header is
 * checked once, then chunks are opened in place and copied out. Each direction has its own chunk
 * counter, which feeds the nonce, so chunks must be handled strictly in order.
 */
#include "skarn-lib/proxy/vmess/vmess_stream.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

#include "skarn-lib/common/crypto/aead.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/protocol_error.h"

namespace skarn::proxy::vmess {
namespace {

// Counts the tag too, so a sealed chunk has room for fewer caller bytes than a clear one.
constexpr std::size_t kMaxChunkBody = 16 * 1024;
// What a server chunk's length field may say (a tolerant upper bound).
constexpr std::size_t kMaxServerChunk = 0x4400;
// Room for several chunks, so one socket read usually brings whole ones.
constexpr std::size_t kVmessInBuffer = 4 * (kMaxServerChunk + 2);

// For a connection that closes in the middle of something, as opposed to the plain eof of a stream
// that ended between chunks.
ErrorCode vmess_unexpected_end() { return ErrorCode(make_error_code(IoKind::UnexpectedEof)); }

// A view, not a copy: `b` must outlive the span, and N may be at most 32.
template <std::size_t N>
std::span<const std::uint8_t> prefix(const Bytes32& b) {
  return std::span<const std::uint8_t>(b.data(), N);
}

}  // namespace

std::size_t max_chunk_payload(Security security) {
  return security == Security::None ? kMaxChunkBody : kMaxChunkBody - ChunkAead::kTagSize;
}

VmessStream::VmessStream(ProxyStreamPtr inner, const ConnectionKeys& keys) : inner_(std::move(inner)), keys_(keys) {
  // With Security::None both optionals stay empty, and the read and write paths test them to tell
  // clear chunks from sealed ones.
  if (keys_.security != Security::None) {
    sealer_.emplace(keys_.security, keys_.request_key);
    opener_.emplace(keys_.security, keys_.response_key);
  }
}

// The nonce is the counter in big-endian order followed by bytes 2 to 11 of the IV; counter 258
// gives 01 02 and then the IV bytes. The call advances the counter, so it must run exactly once
// for a sealed chunk.
void VmessStream::next_nonce(std::uint8_t* nonce, std::uint16_t& counter, const Bytes16& iv) {
  nonce[0] = static_cast<std::uint8_t>(counter >> 8);
  nonce[1] = static_cast<std::uint8_t>(counter);
  std::memcpy(nonce + 2, iv.data() + 2, 10);
  ++counter;
}

asio::awaitable<IoResult> VmessStream::write_some(asio::const_buffer buffer) {
  const std::size_t n = std::min(buffer.size(), max_chunk_payload(keys_.security));
  // An empty write sends nothing, since a chunk without data is what the reading side takes as the
  // end of the stream.
  if (n == 0) co_return IoResult{};
  const std::size_t body = sealer_ ? n + ChunkAead::kTagSize : n;
  out_.resize(2 + body);
  // The length covers the tag but not these two bytes. A 20,000-byte buffer with Security::None is
  // cut to 16,384, written as 40 00.
  out_[0] = static_cast<std::uint8_t>(body >> 8);
  out_[1] = static_cast<std::uint8_t>(body);
  std::memcpy(out_.data() + 2, buffer.data(), n);
  if (sealer_) {
    std::uint8_t nonce[12];
    next_nonce(nonce, write_counter_, keys_.request_iv);
    sealer_->seal(nonce, out_.data() + 2, n);
  }
  auto written = co_await write_all(*inner_, asio::buffer(out_));
  // The error reports 0 bytes taken, although part of the chunk may have left and the counter has
  // moved on.
  if (written.ec) co_return IoResult{written.ec, 0};
  if (written.n < out_.size()) co_return IoResult{protocol_error("failed to write whole data"), 0};
  co_return IoResult{{}, n};
}

asio::awaitable<ErrorCode> VmessStream::fill(std::size_t n) {
  const ErrorCode ec = co_await in_.fill(*inner_, n, kVmessInBuffer);
  // An eof with unread bytes left means the item was cut short; with none left it passes through
  // as a plain eof.
  co_return (ec == asio::error::eof && in_.unread() > 0) ? vmess_unexpected_end() : ec;
}

asio::awaitable<ErrorCode> VmessStream::read_response_header() {
  std::vector<std::uint8_t> header;
  if (keys_.aead) {
    constexpr std::size_t kSealedLength = 2 + crypto::AesGcmCipher::kTagSize;
    // Even an eof before the first byte is unexpected here, because a response must begin with a
    // header.
    if (auto ec = co_await fill(kSealedLength)) co_return ec == asio::error::eof ? vmess_unexpected_end() : ec;
    const auto length_key = vmess_kdf(keys_.response_key, "AEAD Resp Header Len Key");
    const auto length_iv = vmess_kdf(keys_.response_iv, "AEAD Resp Header Len IV");
    auto length = crypto::aead_decrypt(prefix<16>(length_key), prefix<12>(length_iv),
                                       {in_.bytes.data() + in_.start, kSealedLength});
    if (!length.ok() || length->size() != 2) co_return protocol_error("aead::Error");
    in_.start += kSealedLength;
    // Big-endian length of the header without its tag: 00 04 means 4 bytes, and the tag is added
    // to get what must be read.
    const std::size_t h = (std::size_t((*length)[0]) << 8) | (*length)[1];
    const std::size_t sealed = h + crypto::AesGcmCipher::kTagSize;
    // The length comes from the server, so the buffer is grown to hold the whole sealed header
    // before filling. This may move the storage; pointers into it are taken afresh afterwards.
    if (in_.bytes.size() < sealed) in_.bytes.resize(sealed);
    if (auto ec = co_await fill(sealed)) co_return ec == asio::error::eof ? vmess_unexpected_end() : ec;
    const auto key = vmess_kdf(keys_.response_key, "AEAD Resp Header Key");
    const auto iv = vmess_kdf(keys_.response_iv, "AEAD Resp Header IV");
    auto opened = crypto::aead_decrypt(prefix<16>(key), prefix<12>(iv), {in_.bytes.data() + in_.start, sealed});
    if (!opened.ok()) co_return protocol_error("aead::Error");
    in_.start += sealed;
    header = std::move(opened).value();
    if (header.size() < 4) co_return protocol_error("invalid response - header too short");
    // The server must echo the byte held in response_auth, which ties the response to this
    // connection's request.
    if (header[0] != keys_.response_auth) co_return protocol_error("invalid response - version mismatch");
  } else {
    if (auto ec = co_await fill(4)) co_return ec == asio::error::eof ? vmess_unexpected_end() : ec;
    header.assign(in_.bytes.data() + in_.start, in_.bytes.data() + in_.start + 4);
    in_.start += 4;
    aes128_cfb(keys_.response_key, keys_.response_iv, header, false);
    if (header[0] != keys_.response_auth) co_return protocol_error("invalid response - non aead invalid resp_v");
  }
  if (header[2] != 0) co_return protocol_error("invalid response - dynamic port not supported");
  // Set last, so a failed check never lets read_some go on to the chunks.
  header_checked_ = true;
  co_return ErrorCode{};
}

asio::awaitable<IoResult> VmessStream::read_some(asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  if (buffer.size() == 0) co_return IoResult{};
  // Leftovers go first: they lie before in_.start, in space that a later fill may reuse.
  if (pending_start_ < pending_end_) {
    const std::size_t n = std::min(buffer.size(), pending_end_ - pending_start_);
    std::memcpy(out, in_.bytes.data() + pending_start_, n);
    pending_start_ += n;
    co_return IoResult{{}, n};
  }
  if (ended_) co_return IoResult{asio::error::eof, 0};
  if (!header_checked_) {
    if (auto ec = co_await read_response_header()) co_return IoResult{ec, 0};
  }
  std::size_t delivered = 0;
  // Opens every whole chunk that is buffered and fits the caller's buffer;
  // waits on the socket only while nothing has been delivered yet.
  for (;;) {
    // With data in hand, an incomplete chunk is left for the next call instead of making the
    // caller wait.
    if (delivered > 0 && in_.unread() < 2) break;
    if (auto ec = co_await fill(2)) {
      if (delivered > 0) break;
      co_return IoResult{ec, 0};
    }
    const std::uint8_t* at = in_.bytes.data() + in_.start;
    const std::size_t length = (std::size_t(at[0]) << 8) | at[1];
    if (length > kMaxServerChunk) co_return IoResult{protocol_error("invalid response - chunk size too large"), 0};
    if (delivered > 0 && in_.unread() < 2 + length) break;
    if (auto ec = co_await fill(2 + length)) {
      if (delivered > 0) break;
      co_return IoResult{ec == asio::error::eof ? vmess_unexpected_end() : ec, 0};
    }
    // Taken again after the fill, which may have moved the buffered bytes.
    std::uint8_t* body = in_.bytes.data() + in_.start + 2;
    std::size_t data = length;
    if (opener_) {
      std::uint8_t nonce[12];
      // The counter moves only once the whole chunk is buffered, so leaving the loop earlier does
      // not skip a nonce.
      next_nonce(nonce, read_counter_, keys_.response_iv);
      if (!opener_->open(nonce, body, length)) co_return IoResult{protocol_error("aead::Error"), 0};
      data = length - ChunkAead::kTagSize;
    }
    if (data == 0) {
      // The server's end of the body.
      in_.start += 2 + length;
      ended_ = true;
      // Data already copied is returned first; ended_ makes the next read report eof.
      co_return delivered > 0 ? IoResult{{}, delivered} : IoResult{asio::error::eof, 0};
    }
    const std::size_t room = buffer.size() - delivered;
    const std::size_t n = std::min(room, data);
    std::memcpy(out + delivered, body, n);
    delivered += n;
    if (n < data) {
      // The rest stays in place for the next reads, which serve it before
      // touching the buffer again.
      pending_start_ = in_.start + 2 + n;
      pending_end_ = in_.start + 2 + data;
      in_.start += 2 + length;
      break;
    }
    in_.start += 2 + length;
    if (delivered == buffer.size()) break;
  }
  co_return IoResult{{}, delivered};
}

asio::awaitable<ErrorCode> VmessStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<ErrorCode> VmessStream::shutdown() { co_return co_await inner_->shutdown(); }

void VmessStream::cancel() { inner_->cancel(); }

asio::awaitable<Result<ProxyStreamPtr>> open_vmess_stream(ProxyStreamPtr inner, Request request) {
  // `request` is held by value in the coroutine, so its bytes stay alive while the write is
  // suspended.
  auto sent = co_await write_all(*inner, asio::buffer(request.bytes));
  if (!sent.ok()) co_return SkarnError::io(sent.ec);
  if (auto ec = co_await inner->flush()) co_return SkarnError::io(ec);
  ProxyStreamPtr stream = std::make_unique<VmessStream>(std::move(inner), request.keys);
  co_return stream;
}

}  // namespace skarn::proxy::vmess
