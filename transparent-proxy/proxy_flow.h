#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "transparent-proxy/flow_endpoint.h"
#include "transparent-proxy/flow_identity.h"

namespace corvane::transparent {

// A file descriptor with one owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A claimed TCP flow as the engine takes it: the application's connected
// socket (already accepted by the system) and where it was going.
struct TcpFlowComponents {
  UniqueFd socket;
  FlowEndpoint destination;
};

// The application's side of a claimed UDP association: datagrams it sent
// (to their destinations), and the way back to it (from their sources).
class DatagramPort {
 public:
  struct Datagram {
    kit::Bytes payload;
    FlowEndpoint remote;
  };
  virtual ~DatagramPort() = default;
  // Hands over staged and later datagrams one call at a time, then `ended`
  // once the association is over. Called once.
  virtual void receive(std::function<void(Datagram)> datagram, std::function<void()> ended) = 0;
  virtual void send(kit::ByteView payload, const FlowEndpoint& from) = 0;
  virtual void close() = 0;
};

struct UdpFlowComponents {
  std::shared_ptr<DatagramPort> port;
  FlowEndpoint localSource;  // the application's endpoint (synthetic when it has none)
};

// A flow the system offers the provider. The platform's flows are TCP or
// UDP flows; the base is what every flow can do.
class ProxyFlow {
 public:
  virtual ~ProxyFlow() = default;
  // The class name logs show ("TcpProxyFlow", "UdpProxyFlow").
  virtual std::string className() const = 0;
  // Who opened the flow (resolved on first call).
  virtual FlowSource source() = 0;
  // Claims the flow and closes it at once (the application sees a reset);
  // false when the flow could not be claimed.
  virtual bool claimAndClose() = 0;
};

class TcpProxyFlow : public ProxyFlow {
 public:
  std::string className() const override { return "TcpProxyFlow"; }
  virtual kit::Result<FlowEndpoint> destination() = 0;
  // Hands the connection over; afterwards the flow holds nothing.
  virtual kit::Result<TcpFlowComponents> components() = 0;
};

class UdpProxyFlow : public ProxyFlow {
 public:
  std::string className() const override { return "UdpProxyFlow"; }
  // The application's own endpoint, none when the system gives none.
  virtual kit::Result<std::optional<FlowEndpoint>> localSource() = 0;
  // Stages at most `maximumDatagrams` datagrams and `maximumBytes` bytes
  // until the engine reads them.
  virtual kit::Result<UdpFlowComponents> components(std::size_t maximumDatagrams, std::size_t maximumBytes) = 0;
};

// A flow that the provider did not take: the system handles it (on Linux
// the platform relays it directly, outside the provider's rules), or it is
// claimed and closed synchronously once the provider no longer admits flows.
bool claim_and_close_synchronously(ProxyFlow& flow);

}  // namespace corvane::transparent
