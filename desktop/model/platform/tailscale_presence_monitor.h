#pragma once

#include <QObject>

#include <functional>

#include "kit/core/tailscale_presence.h"

namespace app {

// What the DNS page shows of Tailscale: absent until the page asks, then
// what the check finds each time it comes on screen.
class TailscalePresenceMonitor final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
  Q_PROPERTY(bool usesExitNode READ usesExitNode NOTIFY changed)

 public:
  using Check = std::function<kit::TailscalePresence()>;
  explicit TailscalePresenceMonitor(Check check = &kit::TailscalePresence::current, QObject* parent = nullptr);

  Q_INVOKABLE void refresh();

  bool isRunning() const { return presence_.isRunning; }
  bool usesExitNode() const { return presence_.usesExitNode; }

 signals:
  void changed();

 private:
  Check check_;
  kit::TailscalePresence presence_ = kit::TailscalePresence::absent();
};

}  // namespace app
