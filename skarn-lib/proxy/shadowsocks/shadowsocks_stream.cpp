/*
 * Translates plaintext reads and writes into the Shadowsocks wire format over an inner stream.
 * Each direction has its own salt and cipher state, set up by the first write and the first read.
 * A write builds its whole output in out_ and sends it at once; a read takes the peer's salt and
 * any 2022 header, then hands out what is left in plain_ before it opens more input from in_. On a
 * 2022 server the first read must come before the first write, because it supplies the salt that
 * the response repeats and may replace key_ with the user's key.
 */
#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/protocol_error.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::shadowsocks {
namespace {

// Input is buffered so that a chunk's length and payload usually come from
// one socket read.
constexpr std::size_t kInBuffer = 64 * 1024 + 64;
// Plaintext taken per write: several chunks go out in one socket write.
constexpr std::size_t kMaxWrite = 8 * kMaxChunkPayload;
// The sealed length that precedes each chunk's payload: two bytes and their own tag.
constexpr std::size_t kLengthBlock = 2 + kTagSize;

ErrorCode bad_message() { return boost::system::errc::make_error_code(boost::system::errc::bad_message); }
ErrorCode unexpected_end() { return ErrorCode(make_error_code(IoKind::UnexpectedEof)); }

// First byte of the 2022 fixed header. Each side sends one value and accepts only the other, so a
// message sent back to its own sender is refused.
constexpr std::uint8_t kRequestType = 0;
constexpr std::uint8_t kResponseType = 1;

}  // namespace

// Sends and derives nothing: key_ is the long-term key, and the session keys follow from it and
// the salts later.
ShadowsocksStream::ShadowsocksStream(ProxyStreamPtr inner, const CipherSpec& spec, std::vector<std::uint8_t> key,
                                     std::vector<std::uint8_t> salt, std::vector<std::uint8_t> header, StreamRole role)
    : inner_(std::move(inner)), spec_(spec), key_(std::move(key)), role_(std::move(role)), salt_(std::move(salt)),
      header_(std::move(header)) {}

// Fills out_ with salt, identity blocks, fixed header and variable header, in that order. The
// result may be less than `size`; the caller then encodes the rest as ordinary chunks.
std::size_t ShadowsocksStream::start_2022(const std::uint8_t* data, std::size_t size) {
  out_ = salt_;
  const auto& ipsks = role_.identity_keys;
  for (std::size_t i = 0; i < ipsks.size(); ++i) {
    // Each block is made with one identity key and names the next key in line; the last names
    // key_. With identity keys A and B and key K, A's block names B and B's block names K.
    const auto& next = i + 1 < ipsks.size() ? ipsks[i + 1] : key_;
    const auto block = identity_block(ipsks[i], salt_, user_identity(next), true);
    out_.insert(out_.end(), block.begin(), block.end());
  }
  sealer_.emplace(spec_, subkey_for(spec_, key_, salt_));
  std::vector<std::uint8_t> fixed;
  std::vector<std::uint8_t> variable;
  std::size_t take;
  if (!role_.server) {
    fixed.push_back(kRequestType);
    append_be(fixed, static_cast<std::uint64_t>(unix_seconds()), 8);
    variable = std::move(header_);
    std::size_t padding = 0;
    if (size == 0) {
      // A header alone would give its length away: pad it.
      std::uint8_t r[2];
      random_fill(r);
      // Gives 1 to 900: random bytes 0x03 0x83 are 899 and yield 900, while 0x03 0x84 are 900 and
      // wrap to 1.
      padding = 1 + ((std::size_t(r[0]) << 8 | r[1]) % kMaxPadding);
    }
    append_be(variable, padding, 2);
    const std::size_t at = variable.size();
    variable.resize(at + padding);
    random_fill({variable.data() + at, padding});
    // Address, padding field and payload share one length-limited block. An IPv4 address takes 7
    // bytes and the padding field 2, so up to 65535 - 9 = 65526 payload bytes fit.
    take = std::min(size, spec_.max_chunk() - variable.size());
  } else {
    fixed.push_back(kResponseType);
    append_be(fixed, static_cast<std::uint64_t>(unix_seconds()), 8);
    // Repeats the request's salt, which the client compares with its own to tie the response to
    // its request.
    fixed.insert(fixed.end(), peer_salt_.begin(), peer_salt_.end());
    take = std::min(size, spec_.max_chunk());
  }
  variable.insert(variable.end(), data, data + take);
  // Has to wait until the variable header is complete, as this is its plaintext length.
  append_be(fixed, variable.size(), 2);
  std::size_t at = out_.size();
  out_.resize(at + fixed.size() + kTagSize);
  // The peer opens the fixed header first to learn the size of the second block, so the two are
  // sealed in that order. out_ is grown before data() is taken because resizing may move it.
  sealer_->seal(fixed, out_.data() + at);
  at = out_.size();
  out_.resize(at + variable.size() + kTagSize);
  sealer_->seal(variable, out_.data() + at);
  return take;
}

// Appends to out_ without clearing it, so a salt already there stays in front. For AEAD, 40000
// bytes under a limit of 16383 become chunks of 16383, 16383 and 7234.
void ShadowsocksStream::encode(const std::uint8_t* data, std::size_t size) {
  if (!spec_.aead()) {
    const std::size_t at = out_.size();
    out_.insert(out_.end(), data, data + size);
    rc4_out_->apply({out_.data() + at, size});
    return;
  }
  while (size > 0) {
    const std::size_t n = std::min(size, spec_.max_chunk());
    const std::size_t at = out_.size();
    out_.resize(at + kLengthBlock + n + kTagSize);
    // Big-endian: a payload of 0x1234 bytes is announced as 0x12, 0x34.
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    sealer_->seal(length, out_.data() + at);
    sealer_->seal({data, n}, out_.data() + at + kLengthBlock);
    data += n;
    size -= n;
  }
}

// Reports plaintext bytes taken, not bytes sent, and takes at most kMaxWrite per call. Calls must
// not overlap, since out_ stays in use until the inner write ends.
asio::awaitable<IoResult> ShadowsocksStream::write_some(asio::const_buffer buffer) {
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  const std::size_t take = std::min(buffer.size(), kMaxWrite);
  // An empty write counts as done only once the stream has started; before that it goes on and
  // sends the salt and header alone.
  if (started_ && take == 0) co_return IoResult{};
  out_.clear();
  if (!started_ && spec_.edition2022()) {
    started_ = true;
    const std::size_t carried = start_2022(data, take);
    // A full write of 131064 bytes to an IPv4 target puts 65526 in the header and leaves 65538,
    // sent as chunks of 65535 and 3.
    if (carried < take) encode(data + carried, take - carried);
  } else if (!started_) {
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
  co_return co_await in_.fill(*inner_, n, kInBuffer);
}

// Takes the peer's salt or IV and sets up the read cipher. An end before the first byte is passed
// on as eof; after part of a salt it is an unexpected end.
asio::awaitable<ErrorCode> ShadowsocksStream::read_salt() {
  if (auto ec = co_await fill(spec_.salt_size)) {
    co_return (ec == asio::error::eof && in_.unread() > 0) ? unexpected_end() : ec;
  }
  peer_salt_.assign(in_.bytes.data() + in_.start, in_.bytes.data() + in_.start + spec_.salt_size);
  in_.start += spec_.salt_size;
  // Checked before a key is derived or data opened, so a repeated salt ends the connection at this
  // point.
  if (role_.replay && !role_.replay->insert(peer_salt_)) co_return protocol_error("repeated salt");
  if (spec_.edition2022()) co_return co_await read_2022_header();
  if (spec_.aead()) {
    opener_.emplace(spec_, session_subkey(key_, peer_salt_));
  } else {
    rc4_in_.emplace(key_, peer_salt_);
  }
  co_return ErrorCode{};
}

// Used for the 2022 headers, which follow a salt already read, so an end of input here is
// unexpected even at a block boundary.
asio::awaitable<ErrorCode> ShadowsocksStream::open_block(std::size_t size) {
  if (auto ec = co_await fill(size + kTagSize)) co_return ec == asio::error::eof ? unexpected_end() : ec;
  plain_.resize(size);
  plain_pos_ = 0;
  if (!opener_->open({in_.bytes.data() + in_.start, size + kTagSize}, plain_.data())) co_return bad_message();
  in_.start += size + kTagSize;
  co_return ErrorCode{};
}

// Checks the peer's opening blocks and leaves any payload they carried in plain_ for read_some.
asio::awaitable<ErrorCode> ShadowsocksStream::read_2022_header() {
  if (role_.server && role_.users && !role_.users->empty()) {
    if (auto ec = co_await fill(kTagSize)) co_return ec == asio::error::eof ? unexpected_end() : ec;
    UserIdentity block;
    std::memcpy(block.data(), in_.bytes.data() + in_.start, block.size());
    in_.start += block.size();
    // Until a user is found, key_ is the listener's key, which decrypts the block into the
    // identity looked up.
    const auto user = role_.users->find(identity_block(key_, peer_salt_, block, false));
    if (user == role_.users->end()) co_return protocol_error("invalid user identity");
    // Must happen before opener_ is set up below. start_2022 also seals with key_, so the
    // responses use the user's key too.
    key_ = user->second.key;
    user_ = user->second.name;
  }
  opener_.emplace(spec_, subkey_for(spec_, key_, peer_salt_));
  // 11 bytes for a request; a response adds the salt, so 43 with a 32-byte one. The last two bytes
  // hold the length of the next block.
  const std::size_t fixed_size = role_.server ? 1 + 8 + 2 : 1 + 8 + salt_.size() + 2;
  if (auto ec = co_await open_block(fixed_size)) co_return ec;
  const std::uint8_t* fixed = plain_.data();
  if (fixed[0] != (role_.server ? kRequestType : kResponseType)) co_return protocol_error("invalid header type");
  if (!timestamp_fits(read_be(fixed + 1, 8))) co_return protocol_error("timestamp out of window");
  if (!role_.server && std::memcmp(fixed + 9, salt_.data(), salt_.size()) != 0)
    co_return protocol_error("request salt mismatch");
  const std::size_t length = read_be(fixed + fixed_size - 2, 2);
  if (auto ec = co_await open_block(length)) co_return ec;
  if (role_.server) {
    auto parsed = socks::parse_socks_addr(plain_);
    if (!parsed.ok()) co_return protocol_error("invalid address in request header");
    std::size_t at = parsed->second;
    if (at + 2 > plain_.size()) co_return protocol_error("invalid address in request header");
    const std::size_t padding = read_be(plain_.data() + at, 2);
    if (padding > kMaxPadding) co_return protocol_error("padding too long");
    // For an IPv4 address and 5 bytes of padding, at goes from 7 to 14, where the first payload
    // starts.
    at += 2 + padding;
    if (at > plain_.size()) co_return protocol_error("padding too long");
    target_ = std::move(parsed->first);
    plain_pos_ = at;
  }
  co_return ErrorCode{};
}

asio::awaitable<Result<session::SocksAddr>> ShadowsocksStream::read_target() {
  // Older ciphers carry the address as ordinary leading plaintext, so it is parsed through
  // read_some, which takes the salt on its first call.
  if (!spec_.edition2022()) co_return co_await socks::read_socks_addr(*this);
  if (peer_salt_.empty()) {
    if (auto ec = co_await read_salt()) co_return io_error(IoKind::InvalidInput, ec.message());
  }
  co_return *target_;
}

// Returns at most one chunk's data per call. An empty peer_salt_ marks the first read.
asio::awaitable<IoResult> ShadowsocksStream::read_some(asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  if (buffer.size() == 0) co_return IoResult{};
  if (peer_salt_.empty()) {
    if (auto ec = co_await read_salt()) co_return IoResult{ec, 0};
  }
  if (plain_pos_ < plain_.size()) {
    const std::size_t n = std::min(buffer.size(), plain_.size() - plain_pos_);
    std::memcpy(out, plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return IoResult{{}, n};
  }
  if (!spec_.aead()) {
    // Bytes that arrived together with the IV are used up first; later reads go straight into the
    // caller's buffer. The keystream depends on position, so the input must be decrypted in order
    // of arrival.
    if (in_.unread() > 0) {
      const std::size_t n = std::min(buffer.size(), in_.unread());
      std::memcpy(out, in_.bytes.data() + in_.start, n);
      in_.start += n;
      rc4_in_->apply({out, n});
      co_return IoResult{{}, n};
    }
    auto r = co_await inner_->read_some(buffer);
    rc4_in_->apply({out, r.n});
    co_return r;
  }
  for (;;) {
    if (auto ec = co_await fill(kLengthBlock)) {
      co_return IoResult{(ec == asio::error::eof && in_.unread() > 0) ? unexpected_end() : ec, 0};
    }
    std::uint8_t length[2];
    if (!opener_->open({in_.bytes.data() + in_.start, kLengthBlock}, length)) co_return IoResult{bad_message(), 0};
    const std::size_t n = (std::size_t(length[0]) << 8) | length[1];
    // Under the 0x3FFF limit a length of 0x4000 is refused before waiting for its payload.
    if (n > spec_.max_chunk()) co_return IoResult{bad_message(), 0};
    in_.start += kLengthBlock;
    if (auto ec = co_await fill(n + kTagSize)) {
      co_return IoResult{ec == asio::error::eof ? unexpected_end() : ec, 0};
    }
    const std::span<const std::uint8_t> sealed(in_.bytes.data() + in_.start, n + kTagSize);
    std::uint8_t* target = out;
    // A chunk that fits is opened directly into the caller's buffer. Otherwise it goes through
    // plain_: a 25-byte chunk read with a 10-byte buffer returns 10 and leaves 15 for later calls.
    if (buffer.size() < n) {
      plain_.resize(n);
      plain_pos_ = 0;
      target = plain_.data();
    }
    if (!opener_->open(sealed, target)) co_return IoResult{bad_message(), 0};
    in_.start += n + kTagSize;
    // An empty chunk still carries its payload tag; a read returns data.
    if (n == 0) continue;
    if (target == out) co_return IoResult{{}, n};
    std::memcpy(out, plain_.data(), buffer.size());
    plain_pos_ = buffer.size();
    co_return IoResult{{}, buffer.size()};
  }
}

// Nothing is held back here, as write_some finishes its inner write before it returns.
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
