#pragma once

#include <QObject>

#include <functional>
#include <memory>

#include "desktop/model/platform/platform_services.h"
#include "kit/policies/uplink_monitor.h"

namespace app {

// The network path from the kernel: one rtnetlink monitor (links,
// addresses, routes) on its own thread; each change builds a fingerprint
// there (the interfaces in use, whether a default route exists, the
// physical uplink's signature) and hands it to the main thread.
class NetlinkPathSource final : public QObject, public NetworkPathSource {
  Q_OBJECT

 public:
  using Reader = std::function<NetworkPathFingerprint()>;
  // `read`: how a fingerprint is built (the system's by default).
  explicit NetlinkPathSource(Reader read = &NetlinkPathSource::currentFingerprint, QObject* parent = nullptr);
  ~NetlinkPathSource() override;
  void start(std::function<void(NetworkPathFingerprint)> handler) override;

  // The machine's path now: satisfied with a default route, else
  // unsatisfied; the kinds of the interfaces that are up with an address.
  static NetworkPathFingerprint currentFingerprint();

 private:
  void deliver(NetworkPathFingerprint fingerprint);

  Reader read_;
  std::function<void(NetworkPathFingerprint)> handler_;
  std::unique_ptr<kit::NetlinkUplinkMonitor> monitor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
