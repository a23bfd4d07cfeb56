/*
 * Listens on a Unix socket in the runtime directory and turns each request into one of the
 * engine's exported calls. The constructor opens the socket and starts a thread; that thread takes
 * one client at a time, reads its request, makes the call and writes back status and blob. The
 * destructor stops the thread before it gives up the descriptor and the socket file.
 */
#include "skarn-cli/ctl_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "skarn-cli/ctl_protocol.h"
#include "skarn-ffi/include/skarn.h"

namespace skarn::cli {

namespace {

using ctl::Call;

// Gives nothing for an unknown call number, a short read or an oversized argument. The number is
// checked before the cast, so `answer` sees only calls it has a case for.
std::optional<ctl::Request> read_request(int fd) {
  std::uint8_t head[2];
  if (!ctl::read_all(fd, head, 2) || head[0] > std::uint8_t(Call::Close)) return std::nullopt;
  ctl::Request request{Call(head[0]), {}};
  for (int i = 0; i < head[1]; ++i) {
    auto arg = ctl::read_chunk(fd);
    if (!arg) return std::nullopt;
    request.args.push_back(std::move(*arg));
  }
  return request;
}

// Parses decimal digits; empty or other text gives 0xFFFFFFFF. The bound is tested before
// multiplying: 400000000 can still grow to 4000000009, which fits 32 bits and can't be mistaken
// for the failure value.
std::uint32_t number(const std::string& text) {
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > 400000000u) return 0xFFFFFFFFu;
    v = v * 10 + std::uint32_t(c - '0');
  }
  return text.empty() ? 0xFFFFFFFFu : v;
}

// The exported call a request names, with its blob when it has one.
ctl::Response answer(const ctl::Request& r) {
  ctl::Response out;
  // The engine writes into this buffer, so it needs its full size beforehand. It equals the limit
  // `read_chunk` sets on the client's side.
  out.blob.resize(ctl::kMaxFrame);
  std::size_t len = 0;
  auto arg = [&](std::size_t i) -> const std::string& {
    // Static, because the lambda returns a reference that must outlive it; a missing argument
    // reads as empty text.
    static const std::string kEmpty;
    return i < r.args.size() ? r.args[i] : kEmpty;
  };
  switch (r.call) {
    case Call::Mode:
      out.status = skarn_packet_set_routing_mode_v1(number(arg(0)));
      break;
    case Call::Snapshot:
      out.status = skarn_packet_selector_snapshot_v1(arg(0).data(), arg(0).size(), out.blob.data(),
                                                     out.blob.size(), &len);
      break;
    case Call::Select:
      out.status = skarn_packet_selector_select_v1(arg(0).data(), arg(0).size(), arg(1).data(), arg(1).size());
      break;
    case Call::Latency:
    case Call::ActiveLatency: {
      auto fn = r.call == Call::Latency ? skarn_packet_selector_latency_v1 : skarn_packet_selector_active_latency_v1;
      out.status = fn(arg(0).data(), arg(0).size(), arg(1).data(), arg(1).size(), number(arg(2)),
                      out.blob.data(), out.blob.size(), &len);
      break;
    }
    case Call::Telemetry:
      out.status = skarn_packet_telemetry_snapshot_v4(number(arg(0)), out.blob.data(), out.blob.size(), &len);
      break;
    case Call::Reset:
      out.status = skarn_packet_reset_network_state_v1();
      break;
    case Call::Close: {
      std::uint64_t closed = 0;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(arg(0).data());
      out.status = skarn_packet_close_connections_v1(bytes, arg(0).size(), &closed);
      out.blob.assign(8, 0);
      for (int i = 0; i < 8; ++i) out.blob[std::size_t(i)] = std::uint8_t(closed >> (56 - 8 * i));
      len = out.status == 0 ? 8 : 0;
      break;
    }
  }
  // Cuts the buffer to what was written; a failed call sends no blob.
  out.blob.resize(out.status == 0 ? len : 0);
  return out;
}

}  // namespace

CtlServer::CtlServer(std::string runtime_dir) {
  auto addr = ctl::socket_address(runtime_dir);
  if (!addr) {
    std::cerr << "control socket path too long in " << runtime_dir << "\n";
    return;
  }
  path_ = addr->sun_path;
  ::unlink(path_.c_str());  // a socket a stopped run left behind
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Owner only: the calls change routing and close connections.
  mode_t old = ::umask(0177);
  // `bind` creates the socket file, so the mask must be in force here. It applies to the whole
  // process and is put back whether or not this succeeds.
  bool bound = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0 &&
               ::listen(fd_, 4) == 0;
  ::umask(old);
  if (!bound) {
    std::cerr << "cannot open control socket " << path_ << ": " << std::strerror(errno) << "\n";
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

CtlServer::~CtlServer() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes accept
  // The join comes before the close, so `serve` can't call accept on a descriptor number already
  // reused elsewhere.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void CtlServer::serve() {
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    timeval tv{5, 0};  // a client that stalls cannot hold the server
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // An unreadable request gets no answer, only a closed connection.
    if (auto request = read_request(client)) {
      ctl::Response response = answer(*request);
      if (ctl::write_u32(client, response.status) && ctl::write_u32(client, std::uint32_t(response.blob.size()))) {
        ctl::write_all(client, response.blob.data(), response.blob.size());
      }
    }
    ::close(client);
  }
}

}  // namespace skarn::cli
