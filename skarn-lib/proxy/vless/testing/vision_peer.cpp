/*
 * Serves one client on the calling thread: it parses the request, connects to a loopback port, and
 * moves bytes both ways in a poll loop until a side ends or fails. in_ gathers decrypted client
 * bytes, first for the request and then for frames, while pending_ gathers target bytes until
 * whole TLS records are present. Each direction has its own direct flag, which is set once and not
 * cleared; from then on its bytes skip the TLS session and are copied to the shared log under its
 * mutex.
 */
#include "skarn-lib/proxy/vless/testing/vision_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::vless::testing {
namespace {

using proxy::testing::send_all;

bool ssl_write_all(ssl_st* ssl, const std::vector<uint8_t>& bytes) {
  // Empty input counts as written without a call, because SSL_write is not meant for a length of
  // zero.
  return bytes.empty() || SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
}

// One object serves one connection. ssl_ and fd_ are borrowed from the caller and stay open; the
// target socket is the peer's own.
class VisionPeer {
 public:
  VisionPeer(ssl_st* ssl, int fd, std::shared_ptr<VisionPeerLog> log) : ssl_(ssl), fd_(fd), log_(std::move(log)) {}

  void run() {
    if (!read_request()) return;
    {
      std::lock_guard lock(log_->mutex);
      ++log_->connections;
    }
    const uint8_t response[] = {0, 0};
    if (SSL_write(ssl_, response, 2) != 2) return;
    // Built after read_request(), which is what opens target_.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {target_, POLLIN, 0}};
    // Frame content the request carried already.
    if (!up(nullptr, 0)) return finish();
    while (poll(fds, 2, -1) > 0) {
      // A hangup or error is handled like readable data, so that the read that follows reports the
      // end; ignoring it would make poll return at once again and again.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!from_client()) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!from_target()) break;
      }
    }
    finish();
  }

 private:
  void finish() {
    if (target_ >= 0) close(target_);
  }

  // Plaintext from the session into in_, at least `n` bytes in all.
  bool fill(std::size_t n) {
    while (in_.size() < n) {
      uint8_t buf[16384];
      const int got = SSL_read(ssl_, buf, sizeof buf);
      if (got <= 0) return false;
      in_.insert(in_.end(), buf, buf + got);
    }
    return true;
  }

  bool read_request() {
    if (!fill(18)) return false;
    const std::size_t addons = in_[17];
    // The addons length sits at index 17. Behind the addons come a command byte, two port bytes
    // and an address type, so with no addons 22 bytes are needed and the command is at index 18.
    if (!fill(18 + addons + 4)) return false;
    std::size_t at = 18 + addons;
    if (in_[at] != 1) return false;  // TCP only
    const uint16_t port = uint16_t(in_[at + 1] << 8 | in_[at + 2]);
    const uint8_t type = in_[at + 3];
    at += 4;
    // The address is stepped over by its length alone, because the connection goes to loopback
    // whatever it names.
    if (type == 1) {
      if (!fill(at + 4)) return false;
      at += 4;
    } else if (type == 2) {
      // The length byte is read only after the first fill() has brought it in. A 9-byte name takes
      // 10 bytes in all.
      if (!fill(at + 1) || !fill(at + 1 + in_[at])) return false;
      at += 1 + in_[at];
    } else {
      if (!fill(at + 16)) return false;
      at += 16;
    }
    // What stays in in_ is the start of the framed stream, if it came along with the request.
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(at));
    target_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return connect(target_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Unframes what in_ holds (plus `n` new bytes) and forwards the content.
  bool up(const uint8_t* p, std::size_t n) {
    in_.insert(in_.end(), p, p + n);
    while (!up_direct_) {
      if (!id_skipped_) {
        // Waits for the 16-byte id together with the first 5-byte frame header.
        if (in_.size() < 21) return true;
        in_.erase(in_.begin(), in_.begin() + 16);
        id_skipped_ = true;
      }
      if (in_.size() < 5) return true;
      const std::size_t content = std::size_t(in_[1]) << 8 | in_[2];
      const std::size_t padding = std::size_t(in_[3]) << 8 | in_[4];
      // A partial frame stays in in_ for the next call. Lengths are big-endian: 01 2c is 300 bytes
      // of content, and with 3 of padding the frame takes 308.
      if (in_.size() < 5 + content + padding) return true;
      const uint8_t command = in_[0];
      if (!send_all(target_, in_.data() + 5, content)) return false;
      in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(5 + content + padding));
      // Bytes behind the ending frame carry no framing, so they are forwarded as they are, and
      // before anything the session still holds, which keeps the stream in order.
      if (command == 1 || command == 2) {
        if (!send_all(target_, in_.data(), in_.size())) return false;
        in_.clear();
        if (command == 2) {
          // What the session already decrypted belongs to the plain bytes.
          while (SSL_pending(ssl_) > 0) {
            uint8_t buf[16384];
            const int got = SSL_read(ssl_, buf, sizeof buf);
            if (got <= 0 || !send_all(target_, buf, std::size_t(got))) return false;
          }
          up_direct_ = true;
        }
        return true;
      }
    }
    return true;
  }

  bool from_client() {
    uint8_t buf[65536];
    if (up_direct_) {
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      {
        // Logged before forwarding, so whatever the target has received is already in the log.
        std::lock_guard lock(log_->mutex);
        log_->raw_up.insert(log_->raw_up.end(), buf, buf + got);
      }
      return send_all(target_, buf, std::size_t(got));
    }
    // poll watches the socket and does not see bytes the session has already decrypted, so these
    // are read until none are pending. If up() switches to direct on the way, it has emptied the
    // session itself.
    do {
      const int got = SSL_read(ssl_, buf, sizeof buf);
      if (got <= 0) return false;
      if (!up(buf, std::size_t(got))) return false;
    } while (!up_direct_ && SSL_pending(ssl_) > 0);
    return true;
  }

  bool from_target() {
    uint8_t buf[65536];
    const ssize_t got = recv(target_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    if (down_direct_) {
      {
        std::lock_guard lock(log_->mutex);
        log_->raw_down.insert(log_->raw_down.end(), buf, buf + got);
      }
      return send_all(fd_, buf, std::size_t(got));
    }
    pending_.insert(pending_.end(), buf, buf + got);
    // Whole records only, so that the switch falls between two of them.
    std::size_t whole = 0;
    // A record is a 5-byte header, with its length in bytes 3 and 4, plus the body: a length of 01
    // 00 makes 261 bytes. An incomplete record waits in pending_.
    while (pending_.size() - whole >= 5) {
      const uint8_t* rec = pending_.data() + whole;
      const std::size_t len = std::size_t(rec[3]) << 8 | rec[4];
      if (pending_.size() - whole < 5 + len) break;
      // Handshake record (0x16) holding a ServerHello (type 2). The marker is the
      // supported_versions extension: type 0x002b, length 2, version 0x0304 for TLS 1.3.
      if (rec[0] == 0x16 && len > 0 && rec[5] == 2) {
        const uint8_t marker[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
        tls13_ = std::search(rec + 5, rec + 5 + len, marker, marker + 6) != rec + 5 + len;
      }
      if (rec[0] == 0x17 && tls13_) {
        // The order matters: earlier records go out framed, then the empty command-2 frame, both
        // through the session, and only then raw bytes on the same socket. frames() also removes
        // the earlier records, so pending_ now starts at this application-data record.
        if (!frames(whole)) return false;
        if (!ssl_write_all(ssl_, frame(2, {}))) return false;
        down_direct_ = true;
        std::vector<uint8_t> rest(pending_.begin(), pending_.end());
        pending_.clear();
        {
          std::lock_guard lock(log_->mutex);
          log_->raw_down.insert(log_->raw_down.end(), rest.begin(), rest.end());
        }
        return send_all(fd_, rest.data(), rest.size());
      }
      whole += 5 + len;
    }
    return frames(whole);
  }

  // The first `n` pending bytes as command-0 frames.
  bool frames(std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
      // 20000 bytes, for example, go out as frames of 8192, 8192 and 3616.
      const std::size_t chunk = std::min<std::size_t>(n - at, 8192);
      if (!ssl_write_all(ssl_, frame(0, {pending_.data() + at, chunk}))) return false;
      at += chunk;
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
    return true;
  }

  std::vector<uint8_t> frame(uint8_t command, std::span<const uint8_t> content) {
    std::vector<uint8_t> out;
    if (first_frame_) {
      out.assign(16, 0x55);  // the client does not check the id
      first_frame_ = false;
    }
    out.push_back(command);
    out.push_back(uint8_t(content.size() >> 8));
    out.push_back(uint8_t(content.size()));
    // A padding length of 3, which must match the three bytes appended last.
    out.push_back(0);
    out.push_back(3);
    out.insert(out.end(), content.begin(), content.end());
    out.insert(out.end(), {0xaa, 0xbb, 0xcc});
    return out;
  }

  ssl_st* ssl_;
  int fd_;
  std::shared_ptr<VisionPeerLog> log_;
  int target_ = -1;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> pending_;
  bool id_skipped_ = false;
  bool up_direct_ = false;
  bool down_direct_ = false;
  bool first_frame_ = true;
  bool tls13_ = false;
};

}  // namespace

std::function<void(ssl_st*, int)> vision_peer(std::shared_ptr<VisionPeerLog> log) {
  // The log is captured by shared pointer, so it lives as long as the serve function, and all
  // connections write to the same one.
  return [log](ssl_st* ssl, int fd) { VisionPeer(ssl, fd, log).run(); };
}

}  // namespace skarn::proxy::vless::testing
