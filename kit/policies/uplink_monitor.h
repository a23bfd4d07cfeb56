#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/core/app_log.h"
#include "kit/core/error.h"
#include "kit/core/work_queue.h"
#include "kit/policies/physical_uplink.h"

namespace kit {

// Watches the machine's network and reports changes of links (a link went
// up or down) and of paths (addresses and routes).
class UplinkMonitor {
 public:
  enum class Change { path, link };
  using Handler = std::function<void(Change)>;
  virtual ~UplinkMonitor() = default;
};
using UplinkMonitorFactory = std::function<std::unique_ptr<UplinkMonitor>(UplinkMonitor::Handler)>;

// One rtnetlink monitor (links, IPv4 and IPv6 addresses and routes).
class NetlinkUplinkMonitor final : public UplinkMonitor {
 public:
  static Result<std::unique_ptr<NetlinkUplinkMonitor>> open(Handler handler);
  // A factory that logs (with `logger`) and gives none when no monitor opens.
  static UplinkMonitorFactory factory(Logger logger);
  ~NetlinkUplinkMonitor() override;

 private:
  NetlinkUplinkMonitor(int fd, Handler handler);
  void run();
  int fd_;
  int wake_fd_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The providers' path and uplink monitoring: every change reported by the
// monitor is debounced on `queue`; then the physical uplink's signature is
// compared with the last one, and a real change calls `changed` with the
// reason ("physicalLinkChanged" or "pathChanged"). The first check after
// start only records the signature.
class UplinkChangeWatcher : public std::enable_shared_from_this<UplinkChangeWatcher> {
 public:
  struct Settings {
    UplinkMonitorFactory monitor;  // none: no monitoring
    PhysicalUplinkDetector::Source source = PhysicalUplinkDetector::system();
    std::vector<std::string> excludedInterfaces;  // the provider's own devices
    WorkScheduler::Duration debounce = std::chrono::milliseconds(150);
  };
  using Changed = std::function<void(const std::string& reason)>;
  using Stopping = std::function<bool()>;

  static std::shared_ptr<UplinkChangeWatcher> make(Settings settings, std::shared_ptr<WorkScheduler> queue,
                                                   Logger logger, Stopping stopping, Changed changed);
  // A provider's watcher, holding it weakly: it stops while the provider
  // is gone or says it is stopping, and a change triggers the provider's
  // recovery coordinator with a run that supersedes a pending one.
  template <typename Owner, typename Coordinator>
  static std::shared_ptr<UplinkChangeWatcher> makeFor(std::weak_ptr<Owner> owner, Settings settings,
                                                      std::shared_ptr<WorkScheduler> queue, Logger logger,
                                                      bool (Owner::*stopping)() const,
                                                      std::shared_ptr<Coordinator> (Owner::*recovery)() const) {
    return make(
        std::move(settings), std::move(queue), logger,
        [owner, stopping] {
          auto o = owner.lock();
          return !o || (o.get()->*stopping)();
        },
        [owner, recovery](const std::string& reason) {
          if (auto o = owner.lock()) (o.get()->*recovery)()->trigger(reason, true);
        });
  }

  void start();
  void stop();
  // Runs the check now (what the debounce leads to).
  void check(const std::string& reason);

 private:
  UplinkChangeWatcher() = default;
  void schedule(const std::string& reason);

  Settings settings_;
  std::shared_ptr<WorkScheduler> queue_;
  std::optional<Logger> log_;
  Stopping stopping_;
  Changed changed_;
  std::mutex monitor_lock_;
  std::unique_ptr<UplinkMonitor> monitor_;
  // Touched only on the queue.
  std::optional<WorkScheduler::Token> pending_;
  std::optional<std::string> last_signature_;
};

}  // namespace kit
