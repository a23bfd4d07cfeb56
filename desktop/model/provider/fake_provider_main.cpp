// corvane-fake-provider: a provider program for the application's tests.
// It speaks the real channel (socket, frames, peer check) and plays a
// provider whose behaviour the command line scripts:
//
//   --channel PATH          the socket to listen on (required)
//   --connect-after-ms N    connecting for N ms after a start, then connected (50)
//   --never-connect         stays connecting after a start
//   --fail-start CODE       a start pushes that disconnect error and ends disconnected
//   --replies MODE          answer (selection answers, default), none (no bytes), silent (never)
//   --exit-after-stop       exits once a stop has completed
//   --packet-socket FD      the packet socket a packet tunnel is given (checked, unused)
//   --mixed-port N          connected, listens on 127.0.0.1:N as the engine's mixed proxy
//                           would; when that fails, telemetry reports the failed listener
//
// Several application connections may be open; status frames go to all.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kit/channel/channel_socket.h"
#include "kit/codecs/provider_message_codec.h"

namespace {

using Clock = std::chrono::steady_clock;
using kit::ChannelFrameType;
using kit::ProviderStatus;

struct Script {
  std::string channel;
  int connectAfterMs = 50;
  bool neverConnect = false;
  std::optional<std::string> failStart;
  std::string replies = "answer";
  bool exitAfterStop = false;
  int mixedPort = 0;
};

std::optional<Script> parse(int argc, char** argv) {
  Script s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--channel") {
      auto v = next();
      if (!v) return std::nullopt;
      s.channel = *v;
    } else if (a == "--connect-after-ms") {
      auto v = next();
      if (!v) return std::nullopt;
      s.connectAfterMs = std::atoi(v->c_str());
    } else if (a == "--never-connect") {
      s.neverConnect = true;
    } else if (a == "--fail-start") {
      s.failStart = next();
      if (!s.failStart) return std::nullopt;
    } else if (a == "--replies") {
      auto v = next();
      if (!v) return std::nullopt;
      s.replies = *v;
    } else if (a == "--mixed-port") {
      auto v = next();
      if (!v) return std::nullopt;
      s.mixedPort = std::atoi(v->c_str());
    } else if (a == "--exit-after-stop") {
      s.exitAfterStop = true;
    } else if (a == "--app-group") {
      (void)next();  // a real provider's store; nothing kept here
    } else if (a == "--packet-socket") {
      // The system's side of the packets: it must be an open socket.
      auto v = next();
      struct stat st {};
      if (!v || ::fstat(std::atoi(v->c_str()), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (s.channel.empty()) return std::nullopt;
  return s;
}

class FakeProvider {
 public:
  explicit FakeProvider(Script script, kit::ChannelListener listener)
      : script_(std::move(script)), listener_(std::move(listener)) {}

  int run() {
    while (!done_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (auto& c : clients_) fds.push_back({c.fd(), POLLIN, 0});
      int timeout = -1;
      if (connectAt_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*connectAt_ - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, left));
      }
      ::poll(fds.data(), fds.size(), timeout);
      if (connectAt_ && Clock::now() >= *connectAt_) {
        connectAt_.reset();
        setStatus(ProviderStatus::connected);
      }
      if (fds[0].revents & POLLIN) {
        auto accepted = listener_.accept();
        if (accepted.ok()) {
          clients_.push_back(std::move(*accepted));
          (void)clients_.back().send(statusFrame());
        }
      }
      for (std::size_t i = 0; i < clients_.size();) {
        if (!(fds.size() > i + 1 && fds[i + 1].revents)) {
          ++i;
          continue;
        }
        auto drained = clients_[i].drain();
        bool closed = !drained.ok() || drained->closed;
        if (drained.ok()) {
          for (const auto& frame : drained->frames) handle(clients_[i], frame);
        }
        if (closed) {
          clients_.erase(clients_.begin() + static_cast<long>(i));
          fds.erase(fds.begin() + static_cast<long>(i) + 1);
        } else {
          ++i;
        }
      }
    }
    return 0;
  }

 private:
  kit::ChannelFrame statusFrame() const {
    std::optional<kit::Date> date;
    if (status_ == ProviderStatus::connected || status_ == ProviderStatus::reasserting) date = connectedDate_;
    return kit::status_frame(kit::ChannelStatus{status_, date});
  }

  void broadcast(const kit::ChannelFrame& frame) {
    for (auto& c : clients_) (void)c.send(frame);
  }

  void setStatus(ProviderStatus status) {
    status_ = status;
    if (status == ProviderStatus::connected) {
      connectedDate_ = kit::now_date();
      openMixedListener();
    } else if (status == ProviderStatus::disconnected) {
      closeMixedListener();
    }
    broadcast(statusFrame());
  }

  // The mixed proxy's port, taken as the engine takes it; a port another
  // program holds becomes the failed listener the telemetry reports.
  void openMixedListener() {
    if (script_.mixedPort <= 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(script_.mixedPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mixedFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mixedFd_ >= 0 && ::bind(mixedFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(mixedFd_, 16) == 0) {
      return;
    }
    const int error = errno;
    closeMixedListener();
    failedListeners_ = {{"VESK-MIXED-IN", "127.0.0.1", static_cast<std::uint16_t>(script_.mixedPort),
                         static_cast<std::uint32_t>(error), std::strerror(error)}};
  }
  void closeMixedListener() {
    if (mixedFd_ >= 0) ::close(mixedFd_);
    mixedFd_ = -1;
    failedListeners_.clear();
  }

  void handle(kit::ChannelConnection& from, const kit::ChannelFrame& frame) {
    switch (frame.type) {
      case ChannelFrameType::start: {
        if (status_ != ProviderStatus::disconnected) return;
        auto start = kit::ChannelPayloadCodec::decodeStart(frame.payload);
        if (!start.ok()) return;
        lastError_.reset();
        setStatus(ProviderStatus::connecting);
        if (script_.failStart) {
          lastError_ = kit::make_error(*script_.failStart, "The scripted start failed.");
          broadcast(kit::disconnect_error_frame(0, kit::ChannelDisconnectError{lastError_}));
          setStatus(ProviderStatus::disconnected);
        } else if (!script_.neverConnect) {
          connectAt_ = Clock::now() + std::chrono::milliseconds(script_.connectAfterMs);
        }
        return;
      }
      case ChannelFrameType::stop:
        if (status_ == ProviderStatus::disconnected) return;
        connectAt_.reset();
        setStatus(ProviderStatus::disconnecting);
        setStatus(ProviderStatus::disconnected);
        if (script_.exitAfterStop) done_ = true;
        return;
      case ChannelFrameType::message: {
        if (script_.replies == "silent") return;
        std::optional<kit::Bytes> bytes;
        if (script_.replies == "answer") bytes = answer(frame.payload);
        (void)from.send(kit::reply_frame(frame.id, kit::ChannelReply{bytes}));
        return;
      }
      case ChannelFrameType::disconnectError:
        (void)from.send(kit::disconnect_error_frame(frame.id, kit::ChannelDisconnectError{lastError_}));
        return;
      default:
        return;
    }
  }

  // A snapshot or a selection of any group answers a group of two members;
  // anything else is refused as unavailable.
  kit::Bytes answer(const kit::Bytes& request) {
    using Resp = kit::ProxySelectionProviderResponse;
    using Req = kit::ProxySelectionProviderRequest;
    auto decoded = kit::ProxySelectionProviderMessageCodec::decodeOrAnswer(request);
    Resp response = Resp::failure(kit::ProxySelectionProviderFailure::unavailable);
    if (auto* failure = std::get_if<Resp>(&decoded)) {
      response = *failure;
    } else {
      const auto& req = std::get<Req>(decoded);
      if (std::get_if<Req::Snapshot>(&req.kind)) {
        response = Resp{Resp::SelectionState{{selected_, {"Fast", "Slow"}}}};
      } else if (std::get_if<Req::Telemetry>(&req.kind)) {
        kit::NetworkTelemetrySnapshot snapshot;
        snapshot.failedListeners = failedListeners_;
        response = Resp{Resp::Telemetry{std::move(snapshot)}};
      } else if (auto* select = std::get_if<Req::Select>(&req.kind)) {
        if (select->member == "Fast" || select->member == "Slow") selected_ = select->member;
        response = Resp{Resp::SelectionState{{selected_, {"Fast", "Slow"}}}};
      }
    }
    auto bytes = kit::ProxySelectionProviderMessageCodec::encode(response);
    return bytes.ok() ? *bytes : kit::Bytes{};
  }

  Script script_;
  kit::ChannelListener listener_;
  std::vector<kit::ChannelConnection> clients_;
  ProviderStatus status_ = ProviderStatus::disconnected;
  kit::Date connectedDate_{};
  std::optional<Clock::time_point> connectAt_;
  std::optional<kit::Error> lastError_;
  std::string selected_ = "Fast";
  int mixedFd_ = -1;
  std::vector<kit::FailedListenerTelemetry> failedListeners_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  auto script = parse(argc, argv);
  if (!script) {
    std::fprintf(stderr,
                 "usage: corvane-fake-provider --channel PATH [--connect-after-ms N] [--never-connect] "
                 "[--fail-start CODE] [--replies answer|none|silent] [--exit-after-stop]\n");
    return 2;
  }
  auto listener = kit::ChannelListener::listen(script->channel);
  if (!listener.ok()) {
    std::fprintf(stderr, "corvane-fake-provider: %s\n", listener.error().description.c_str());
    return 1;
  }
  FakeProvider provider(std::move(*script), std::move(*listener));
  return provider.run();
}
