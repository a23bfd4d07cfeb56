/*
 * Opens a connection in two stages over one raw stream. A real TLS handshake runs through
 * HandshakeReader, which takes the server's records apart, undoes the tagging and notes the server
 * random in a HandshakeFindings shared with the connecting coroutine. The TLS session is then
 * dropped and the same raw stream goes to ShadowTlsStream, which carries the payload in tagged
 * records. Both ends must feed their HMAC chains the same bytes in the same order, or the later
 * tags stop matching. Strict mode refuses a server whose records were not tagged, after sending it
 * a decoy request.
 */
#include "skarn-lib/proxy/transport/shadow_tls/shadow_tls.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/protocol_error.h"
#include "skarn-lib/proxy/transport/tls.h"
#include "skarn-lib/proxy/transport/tls13/tls13_stream.h"

namespace skarn::proxy::transport {
namespace {

constexpr const char* kShadowTlsLog = "skarn::proxy::transport::shadow_tls";
constexpr std::size_t kShadowTlsMaxPayload = 16384;
constexpr std::size_t kDecoyAnswerLimit = 64 * 1024;

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// What the handshake reader learns from the server's records.
struct HandshakeFindings {
  // Empty until a ServerHello has been seen; the connecting coroutine takes that as the sign that
  // the key material below is set.
  std::optional<std::array<uint8_t, 32>> server_random;
  std::array<uint8_t, 32> xor_key{};
  // Keyed with the password and fed the server random, then the masked body of each tagged record.
  // ShadowTlsStream takes it over with that state, to recognise handshake records that arrive
  // late.
  std::optional<RunningHmac> server_random_hmac;
  // Speaks for the latest application-data record only: inspect() clears it on each one and sets
  // it again when the tag matches.
  bool authenticated = false;
};

// Hands the TLS session the server's records one at a time, rewriting the
// ones the ShadowTLS server tagged; the client's bytes pass unchanged.
class HandshakeReader final : public ProxyStream {
 public:
  HandshakeReader(std::shared_ptr<ProxyStream> raw, std::shared_ptr<HandshakeFindings> findings,
                  std::string password)
      : raw_(std::move(raw)), findings_(std::move(findings)), password_(std::move(password)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    // A new record is read only when the last one is used up. It is read whole, because the tag
    // covers the full body and the header's length may have to change before TLS sees it.
    if (at_ == record_.size()) {
      record_.resize(5);
      auto header = co_await read_exact(*raw_, asio::buffer(record_.data(), 5));
      if (!header.ok()) co_return IoResult{header.ec, 0};
      const std::size_t len = std::size_t(record_[3]) << 8 | record_[4];
      record_.resize(5 + len);
      auto body = co_await read_exact(*raw_, asio::buffer(record_.data() + 5, len));
      if (!body.ok()) co_return IoResult{body.ec, 0};
      inspect();
      at_ = 0;
    }
    // The caller may take a record in pieces, for instance the 5 header bytes first and the body
    // in later calls.
    const std::size_t n = std::min(b.size(), record_.size() - at_);
    std::memcpy(b.data(), record_.data() + at_, n);
    at_ += n;
    co_return IoResult{ErrorCode{}, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override { co_return co_await raw_->write_some(b); }
  asio::awaitable<ErrorCode> shutdown() override { co_return co_await raw_->shutdown(); }
  void cancel() override { raw_->cancel(); }

 private:
  void inspect() {
    auto& f = *findings_;
    const std::span<uint8_t> body(record_.data() + 5, record_.size() - 5);
    // A handshake record (22) that starts with a ServerHello (2). The 39 bytes are type and length
    // (4), version (2), random (32) and the session id's length byte, so the random starts at
    // offset 6.
    if (record_[0] == 22 && body.size() >= 39 && body[0] == 2) {
      std::array<uint8_t, 32> random{};
      std::copy_n(body.begin() + 6, 32, random.begin());
      f.server_random = random;
      RunningHmac hmac(password_);
      hmac.update(random);
      f.server_random_hmac.emplace(std::move(hmac));
      std::vector<uint8_t> keyed(password_.begin(), password_.end());
      // The mask for handshake records is SHA-256 over the password followed by the server random.
      keyed.insert(keyed.end(), random.begin(), random.end());
      EVP_Digest(keyed.data(), keyed.size(), f.xor_key.data(), nullptr, EVP_sha256(), nullptr);
      // The result is only logged; whether the server is accepted depends on the tags.
      if (body.size() >= 43) log::trace(kShadowTlsLog, "found supported_versions extension, tls1.3: {}", tls13_hello(body));
      return;
    }
    if (record_[0] != 23) return;
    f.authenticated = false;
    if (body.size() < 5 || !f.server_random_hmac) return;
    // Tested on a copy, so that a record without a matching tag leaves the real chain as it was.
    RunningHmac probe = f.server_random_hmac->copy();
    probe.update(body.subspan(4));
    const auto tag = probe.tag();
    if (!std::equal(tag.begin(), tag.end(), body.begin())) {
      log::debug(kShadowTlsLog, "shadow-tls: a handshake record without the server's tag passes unchanged");
      return;
    }
    // The HMAC covers the masked bytes, so it is fed before the XOR below. The tag itself is not
    // fed here, unlike in the application-data chains.
    f.server_random_hmac->update(body.subspan(4));
    for (std::size_t i = 4; i < body.size(); ++i) body[i] ^= f.xor_key[(i - 4) % 32];
    // Cuts the 4 tag bytes out and shortens the length to match: a body of 304 becomes 300,
    // written as 01 2c. TLS 1.3 authenticates the record header, so decryption would fail with the
    // longer length.
    record_.erase(record_.begin() + 5, record_.begin() + 9);
    const std::size_t len = record_.size() - 5;
    record_[3] = uint8_t(len >> 8);
    record_[4] = uint8_t(len);
    f.authenticated = true;
  }

  // Whether a ServerHello body names TLS 1.3 in supported_versions.
  static bool tls13_hello(std::span<const uint8_t> body) {
    // Offset of the session id's length byte: 4 + 2 + 32. With a 32-byte session id the step below
    // lands on 38 + 1 + 32 + 3 = 74, the length of the extensions.
    std::size_t at = 38;
    if (at >= body.size()) return false;
    at += 1 + body[at] + 3;  // session id, cipher suite, compression
    if (at + 2 > body.size()) return false;
    // Clamped to the body, so a length field that claims too much cannot lead the loop past the
    // data.
    const std::size_t end = std::min(body.size(), at + 2 + (std::size_t(body[at]) << 8 | body[at + 1]));
    at += 2;
    while (at + 4 <= end) {
      const std::size_t type = std::size_t(body[at]) << 8 | body[at + 1];
      const std::size_t len = std::size_t(body[at + 2]) << 8 | body[at + 3];
      at += 4;
      if (type == 43) return len == 2 && at + 2 <= end && body[at] == 3 && body[at + 1] == 4;
      at += len;
    }
    return false;
  }

  std::shared_ptr<ProxyStream> raw_;
  std::shared_ptr<HandshakeFindings> findings_;
  std::string password_;
  std::vector<uint8_t> record_;
  std::size_t at_ = 0;
};

// Application records over the raw connection, after the handshake.
class ShadowTlsStream final : public ProxyStream {
 public:
  ShadowTlsStream(std::shared_ptr<ProxyStream> raw, RunningHmac client, RunningHmac server,
                  std::optional<RunningHmac> server_random)
      : raw_(std::move(raw)), client_(std::move(client)), server_(std::move(server)),
        server_random_(std::move(server_random)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return IoResult{};
    // Loops until there is payload to hand out: skipped records and verified records with an empty
    // payload both lead to another read.
    while (pending_at_ == pending_.size()) {
      uint8_t header[5];
      auto h = co_await read_exact(*raw_, asio::buffer(header));
      if (!h.ok()) co_return IoResult{h.ec, 0};
      const std::size_t len = std::size_t(header[3]) << 8 | header[4];
      body_.resize(len);
      auto r = co_await read_exact(*raw_, asio::buffer(body_));
      // The stream ending inside a body is reported as UnexpectedEof, while an end met at the
      // header above keeps its own code.
      if (!r.ok()) co_return IoResult{r.ec == asio::error::eof ? ErrorCode(make_error_code(IoKind::UnexpectedEof)) : r.ec, 0};
      if (header[0] != 23) continue;
      const bool well_formed = header[1] == 3 && header[2] == 3 && body_.size() >= 4;
      const std::span<const uint8_t> payload =
          well_formed ? std::span<const uint8_t>(body_).subspan(4) : std::span<const uint8_t>();
      // The handshake server may still have sent records, such as session tickets, before the
      // switch. Those continue the handshake chain and are dropped. The first record that does not
      // match ends this phase for good and is then checked as data, so it must not be skipped.
      if (server_random_) {
        if (well_formed) {
          server_random_->update(payload);
          const auto tag = server_random_->tag();
          if (std::equal(tag.begin(), tag.end(), body_.begin())) continue;  // still from the handshake server
        }
        server_random_.reset();
      }
      bool verified = false;
      if (well_formed) {
        server_.update(payload);
        const auto tag = server_.tag();
        // The tag goes into the chain after the payload, in the order shadow_tls_record() uses, so
        // each tag depends on all the records before it.
        server_.update(tag);
        verified = std::equal(tag.begin(), tag.end(), body_.begin());
      }
      if (!verified) {
        log::error(kShadowTlsLog, "shadowtls appdata verify failed");
        co_return IoResult{protocol_error("appdata verify failed"), 0};
      }
      pending_.assign(payload.begin(), payload.end());
      pending_at_ = 0;
    }
    const std::size_t n = std::min(b.size(), pending_.size() - pending_at_);
    std::memcpy(b.data(), pending_.data() + pending_at_, n);
    pending_at_ += n;
    co_return IoResult{ErrorCode{}, n};
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    // The length field holds 4 + payload: a record never carries more.
    const std::size_t n = std::min(b.size(), kShadowTlsMaxPayload);
    // Building the record already advances client_, so a partly written record cannot be built
    // again and a short write is an error. The caller is told the payload size: 20000 bytes go out
    // as 16384 and then 3616.
    const auto record = shadow_tls_record(client_, {static_cast<const uint8_t*>(b.data()), n});
    auto w = co_await write_all(*raw_, asio::buffer(record));
    if (w.ec) co_return IoResult{w.ec, 0};
    if (w.n < record.size()) co_return IoResult{protocol_error("failed to write whole data"), 0};
    co_return IoResult{ErrorCode{}, n};
  }
  asio::awaitable<ErrorCode> flush() override { co_return co_await raw_->flush(); }
  asio::awaitable<ErrorCode> shutdown() override { co_return co_await raw_->shutdown(); }
  void cancel() override { raw_->cancel(); }

 private:
  std::shared_ptr<ProxyStream> raw_;
  RunningHmac client_, server_;
  std::optional<RunningHmac> server_random_;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> pending_;
  std::size_t pending_at_ = 0;
};

std::string decoy_request() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[65];
  RAND_bytes(random, sizeof random);
  // Between 16 and 63 characters: a first byte of 200 gives 16 + 200 % 48 = 24. Even the longest
  // cookie stays within the 64 random bytes that follow.
  const std::size_t count = 16 + random[0] % 48;
  std::string request =
      "GET / HTTP/1.1\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/109.0.0.0 Safari/537.36\nAccept: gzip, deflate, br\nConnection: Close\nCookie: sessionid=";
  for (std::size_t i = 0; i < count; ++i) request.push_back(kAlphabet[random[1 + i] % 62]);
  request.push_back('\n');
  return request;
}

}  // namespace

RunningHmac::RunningHmac(std::string_view key) {
  ctx_ = EVP_MAC_CTX_new(hmac_algorithm());
  char digest[] = "SHA1";
  // A size of 0 makes OpenSSL measure the string itself.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
}

RunningHmac::~RunningHmac() { EVP_MAC_CTX_free(ctx_); }

RunningHmac RunningHmac::copy() const {
  RunningHmac out;
  out.ctx_ = EVP_MAC_CTX_dup(ctx_);
  return out;
}

void RunningHmac::update(std::span<const uint8_t> data) { EVP_MAC_update(ctx_, data.data(), data.size()); }

std::array<uint8_t, 4> RunningHmac::tag() const {
  // Finalising ends a context, so it is done on a duplicate and ctx_ can take more input.
  EVP_MAC_CTX* done = EVP_MAC_CTX_dup(ctx_);
  uint8_t digest[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_MAC_final(done, digest, &len, sizeof digest);
  EVP_MAC_CTX_free(done);
  return {digest[0], digest[1], digest[2], digest[3]};
}

void write_shadow_tls_session_id(std::span<uint8_t> message, std::size_t offset, std::string_view password) {
  RAND_bytes(message.data() + offset, 28);
  // The tag's place is zero while the HMAC runs, so that the server can clear the same 4 bytes and
  // compute the same value. The message must hold at least offset + 32 bytes.
  std::memset(message.data() + offset + 28, 0, 4);
  RunningHmac hello(password);
  hello.update(message);
  const auto tag = hello.tag();
  std::copy(tag.begin(), tag.end(), message.begin() + std::ptrdiff_t(offset + 28));
}

std::vector<uint8_t> shadow_tls_record(RunningHmac& client_hmac, std::span<const uint8_t> payload) {
  const std::size_t len = payload.size() + 4;
  std::vector<uint8_t> record{0x17, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)};
  client_hmac.update(payload);
  const auto tag = client_hmac.tag();
  client_hmac.update(tag);
  record.insert(record.end(), tag.begin(), tag.end());
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

asio::awaitable<Result<ProxyStreamPtr>> shadow_tls_proxy_stream(const ShadowTlsOptions& options,
                                                                ProxyStreamPtr stream) {
  if (!valid_server_name(options.host))
    co_return io_error(IoKind::InvalidInput, fmt::format("invalid TLS server name '{}'", options.host));
  // Shared, because the reader inside the TLS session uses it first and ShadowTlsStream goes on
  // with it once that session is gone.
  std::shared_ptr<ProxyStream> raw(std::move(stream));
  auto findings = std::make_shared<HandshakeFindings>();
  tls13::ClientConfig config;
  config.server_name = options.host;
  config.verifier = tls13::system_verifier();
  // A camouflage server without TLS 1.3 still completes a handshake, so
  // that strict mode can send it the decoy.
  config.allow_tls12 = true;
  config.session_id_hook = [password = options.password](tls13::ClientHelloView& hello) -> Result<void> {
    write_shadow_tls_session_id(hello.message, hello.session_id_offset, password);
    return ok();
  };
  auto reader = std::make_unique<HandshakeReader>(raw, findings, options.password);
  auto session = co_await tls13::Tls13Stream::connect(std::move(config), std::move(reader));
  if (!session.ok()) {
    // A server with neither TLS 1.3 nor 1.2 gets no decoy; strict mode
    // refuses it all the same.
    const std::string failure = session.error().display();
    // Told apart by the end of the error text, so a change to these messages in the TLS client
    // also changes what strict mode returns.
    if (options.strict && (failure.ends_with("the server does not speak TLS 1.3") ||
                           failure.ends_with("TLS alert from the server: protocol_version")))
      co_return io_error(IoKind::Other, "V3 strict enabled: traffic hijacked or TLS1.3 is not supported, fake request");
    co_return std::move(session).error();
  }

  // The session stays until strict mode is settled: a refused server gets
  // the decoy request through it.
  if (!findings->server_random && !options.strict)
    co_return io_error(IoKind::Other, "server random and hmac not extracted from handshake, fail to connect");
  // Without strict mode a ServerHello is enough. Strict mode also wants the latest
  // application-data record of the handshake to have carried the tag.
  if (findings->server_random && (!options.strict || findings->authenticated)) {
    RunningHmac client(options.password), server(options.password);
    client.update(*findings->server_random);
    server.update(*findings->server_random);
    const uint8_t c = 'C', s = 'S';
    // The letters give the two directions different chains, so a record sent one way does not
    // verify the other way.
    client.update({&c, 1});
    server.update({&s, 1});
    auto sr = std::move(findings->server_random_hmac);
    // Destroys the TLS session and its reader before the raw stream changes hands; from here on
    // ShadowTlsStream alone reads it.
    session = Result<std::unique_ptr<tls13::Tls13Stream>>(std::unique_ptr<tls13::Tls13Stream>{});
    co_return ProxyStreamPtr(std::make_unique<ShadowTlsStream>(raw, std::move(client), std::move(server), std::move(sr)));
  }

  log::warn(kShadowTlsLog,
            "shadow-tls V3 strict enabled: traffic hijacked or TLS1.3 is not supported, perform fake request");
  const std::string request = decoy_request();
  auto& tls = **session;
  // Whether the decoy gets through does not change the result. The answer is read and thrown away
  // until the stream ends, fails or reaches the limit.
  if (auto sent = co_await write_all(tls, asio::buffer(request)); sent.ok()) {
    std::vector<uint8_t> answer(4096);
    for (std::size_t total = 0; total < kDecoyAnswerLimit;) {
      auto r = co_await tls.read_some(asio::buffer(answer));
      total += r.n;
      if (!r.ok()) break;
    }
  }
  co_return io_error(IoKind::Other, "V3 strict enabled: traffic hijacked or TLS1.3 is not supported, fake request");
}

}  // namespace skarn::proxy::transport
