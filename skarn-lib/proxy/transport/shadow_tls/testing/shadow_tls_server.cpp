/*
 * Plays the server side of ShadowTLS for tests, with blocking sockets and one call of handle() per
 * connection. handle() checks the tag in the ClientHello and relays a client without one to the
 * handshake server untouched. For a tagged client it passes the handshake along record by record,
 * masking and tagging the server's application records, until a client record carries the client
 * chain's tag. It then drops the handshake server and moves payload between the client and the
 * data server.
 */
#include "skarn-lib/proxy/transport/shadow_tls/testing/shadow_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::transport::testing {
namespace {

// HMAC-SHA1 with tags taken on the way (the server's own, on libcrypto).
class ServerHmac {
 public:
  explicit ServerHmac(const std::string& key) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  }
  // Duplicates the whole state, so chains can split from a common prefix and a record can be tried
  // without touching the original.
  ServerHmac(const ServerHmac& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {}
  ServerHmac& operator=(const ServerHmac&) = delete;
  ~ServerHmac() { EVP_MAC_CTX_free(ctx_); }
  void update(std::span<const uint8_t> d) { EVP_MAC_update(ctx_, d.data(), d.size()); }
  std::array<uint8_t, 4> tag() const {
    EVP_MAC_CTX* done = EVP_MAC_CTX_dup(ctx_);
    uint8_t out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    EVP_MAC_final(done, out, &len, sizeof out);
    EVP_MAC_CTX_free(done);
    return {out[0], out[1], out[2], out[3]};
  }

 private:
  EVP_MAC_CTX* ctx_;
};

using proxy::testing::recv_exact;
using proxy::testing::send_all;
bool send_all(int fd, const std::vector<uint8_t>& v) { return send_all(fd, v.data(), v.size()); }

// Returns the record with its 5 header bytes, so it can be forwarded as it is; the body starts at
// index 5. A connection that ends early gives nullopt.
std::optional<std::vector<uint8_t>> read_record(int fd) {
  std::vector<uint8_t> rec(5);
  if (!recv_exact(fd, rec.data(), 5)) return std::nullopt;
  rec.resize(5 + (std::size_t(rec[3]) << 8 | rec[4]));
  if (!recv_exact(fd, rec.data() + 5, rec.size() - 5)) return std::nullopt;
  return rec;
}

int dial(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until either side closes or fails, and then stops both directions. The sockets
// stay open for the caller to deal with.
void relay(int a, int b) {
  std::vector<uint8_t> buf(65536);
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, buf.data(), std::size_t(n))) return;
    }
  }
}

std::vector<uint8_t> tagged_record(ServerHmac& hmac, std::span<const uint8_t> payload) {
  const std::size_t len = payload.size() + 4;
  std::vector<uint8_t> rec{0x17, 3, 3, uint8_t(len >> 8), uint8_t(len)};
  // Payload first, then the tag it produced: the client's read_some() feeds its server chain in
  // the same order.
  hmac.update(payload);
  const auto tag = hmac.tag();
  hmac.update(tag);
  rec.insert(rec.end(), tag.begin(), tag.end());
  rec.insert(rec.end(), payload.begin(), payload.end());
  return rec;
}

}  // namespace

std::unique_ptr<ShadowTlsServer> ShadowTlsServer::start(Options options) {
  // Applies to the whole process: writing to a connection the peer has closed then returns an
  // error where the signal would end the test program.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ShadowTlsServer> s(new ShadowTlsServer(std::move(options)));
  s->server_ = proxy::testing::ThreadPerConnectionServer::start([raw = s.get()](int fd) { raw->handle(fd); });
  if (!s->server_) return nullptr;
  return s;
}

// The connection threads run handle() on this object, so the server goes first, while the options
// and counters still exist.
ShadowTlsServer::~ShadowTlsServer() { server_.reset(); }

void ShadowTlsServer::handle(int fd) {
  auto hello = read_record(fd);
  if (!hello) return;
  const int hs = dial(options_.handshake_port);
  if (hs < 0) return;
  auto& h = *hello;
  bool tagged = false;
  // The message must reach the end of a 32-byte session id: 4 + 2 + 32 + 1 + 32 = 71 bytes after
  // the record header. Type 1 is a ClientHello, and the byte at 38 is the session id's length.
  if (h.size() >= 5 + 71 && h[5] == 1 && h[5 + 38] == 32) {
    std::vector<uint8_t> message(h.begin() + 5, h.end());
    std::fill(message.begin() + 39 + 28, message.begin() + 71, 0);
    ServerHmac mac(options_.password);
    mac.update(message);
    const auto tag = mac.tag();
    // The received tag is in bytes 67 to 70 of the message, which is 72 to 75 of the record.
    tagged = std::equal(tag.begin(), tag.end(), h.begin() + 5 + 39 + 28);
  }
  // The hello goes on unchanged, tag included, since the handshake server's transcript must match
  // the client's.
  if (!send_all(hs, h)) {
    close(hs);
    return;
  }
  if (!tagged) {
    ++untagged_;
    relay(fd, hs);
    close(hs);
    return;
  }
  ++tagged_;

  std::optional<ServerHmac> sr_hmac, client_hmac, server_hmac;
  std::array<uint8_t, 32> key{};
  int data = -1;
  pollfd fds[2] = {{fd, POLLIN, 0}, {hs, POLLIN, 0}};
  while (data < 0 && poll(fds, 2, -1) > 0) {
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto rec = read_record(hs);
      if (!rec) break;
      auto& r = *rec;
      if (r[0] == 22 && r.size() >= 5 + 38 && r[5] == 2) {
        std::array<uint8_t, 32> random{};
        std::copy_n(r.begin() + 5 + 6, 32, random.begin());
        sr_hmac.emplace(options_.password);
        sr_hmac->update(random);
        // Both data chains branch off here, after the random and before any handshake record is
        // fed, so they do not depend on how many records the handshake takes.
        client_hmac.emplace(*sr_hmac);
        server_hmac.emplace(*sr_hmac);
        const uint8_t c = 'C', s = 'S';
        client_hmac->update({&c, 1});
        server_hmac->update({&s, 1});
        std::vector<uint8_t> keyed(options_.password.begin(), options_.password.end());
        keyed.insert(keyed.end(), random.begin(), random.end());
        EVP_Digest(keyed.data(), keyed.size(), key.data(), nullptr, EVP_sha256(), nullptr);
      } else if (r[0] == 23 && sr_hmac) {
        std::vector<uint8_t> masked(r.begin() + 5, r.end());
        // Masked before it is tagged, so the client can check the tag on the bytes as they arrive.
        // The mask starts over at key[0] for each record.
        for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= key[i % 32];
        sr_hmac->update(masked);
        const auto tag = sr_hmac->tag();
        const std::size_t len = masked.size() + 4;
        r = {0x17, 3, 3, uint8_t(len >> 8), uint8_t(len)};
        r.insert(r.end(), tag.begin(), tag.end());
        r.insert(r.end(), masked.begin(), masked.end());
      }
      if (!send_all(fd, r)) break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto rec = read_record(fd);
      if (!rec) break;
      auto& r = *rec;
      if (r[0] == 23 && client_hmac && r.size() >= 9) {
        // The client's own handshake records are application data too. The trial runs on a copy,
        // so that those leave the chain as it was and go on to the handshake server.
        ServerHmac probe(*client_hmac);
        probe.update({r.data() + 9, r.size() - 9});
        const auto tag = probe.tag();
        if (std::equal(tag.begin(), tag.end(), r.begin() + 5)) {
          client_hmac->update({r.data() + 9, r.size() - 9});
          client_hmac->update(tag);
          data = dial(options_.data_port);
          if (data < 0 || !send_all(data, r.data() + 9, r.size() - 9)) break;
          ++data_;
          // data is set now, so this ends the loop and keeps the first data record away from the
          // handshake server.
          continue;
        }
      }
      if (!send_all(hs, r)) break;
    }
  }
  close(hs);
  if (data < 0) return;
  pollfd both[2] = {{fd, POLLIN, 0}, {data, POLLIN, 0}};
  // Limits a record to 16384 payload bytes, 16388 with the tag, which fits the 16-bit length.
  std::vector<uint8_t> buf(16384);
  while (poll(both, 2, -1) > 0) {
    if (both[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto rec = read_record(fd);
      if (!rec || rec->size() < 9) break;
      auto& r = *rec;
      const std::span<const uint8_t> payload(r.data() + 9, r.size() - 9);
      client_hmac->update(payload);
      const auto tag = client_hmac->tag();
      client_hmac->update(tag);
      // The tag is compared before anything is forwarded, so a payload that fails the check does
      // not reach the data server.
      if (!std::equal(tag.begin(), tag.end(), r.begin() + 5) || !send_all(data, payload.data(), payload.size())) break;
    }
    if (both[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(data, buf.data(), buf.size(), 0);
      if (n <= 0 || !send_all(fd, tagged_record(*server_hmac, {buf.data(), std::size_t(n)}))) break;
    }
  }
  close(data);
}

}  // namespace skarn::proxy::transport::testing
