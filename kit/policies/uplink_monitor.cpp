/*
 * Turns kernel network notices into recovery calls, but only when the physical uplink's signature
 * differs. A netlink thread reads the notices and hands each change to the watcher's handler,
 * which posts it to the queue; there a debounce timer leads to check(), which compares signatures
 * and calls changed_. The monitor thread never touches pending_ or last_signature_, so these need
 * no lock as long as check() is called on the queue.
 */
#include "kit/policies/uplink_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kit {

Result<std::unique_ptr<NetlinkUplinkMonitor>> NetlinkUplinkMonitor::open(Handler handler) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return make_error("monitorUnavailable", std::string("No netlink socket: ") + std::strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close() may overwrite errno, so the bind error is kept first.
    int err = errno;
    ::close(fd);
    return make_error("monitorUnavailable", std::string("The netlink monitor cannot bind: ") + std::strerror(err));
  }
  return std::unique_ptr<NetlinkUplinkMonitor>(new NetlinkUplinkMonitor(fd, std::move(handler)));
}

UplinkMonitorFactory NetlinkUplinkMonitor::factory(Logger logger) {
  return [logger](UplinkMonitor::Handler handler) -> std::unique_ptr<UplinkMonitor> {
    auto monitor = NetlinkUplinkMonitor::open(std::move(handler));
    if (!monitor.ok()) {
      logger.error("stage=uplinkMonitor unavailable error=" + monitor.error().description);
      return nullptr;
    }
    return std::move(*monitor);
  };
}

// The thread starts in the body, once both descriptors and the handler are set, since run() uses
// them at once.
NetlinkUplinkMonitor::NetlinkUplinkMonitor(int fd, Handler handler)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake-up write, so the thread sees it when poll returns. The
// descriptors close only after join(), as run() may use them until then; the join also waits for a
// handler call in progress.
NetlinkUplinkMonitor::~NetlinkUplinkMonitor() {
  stopping_ = true;
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
  thread_.join();
  ::close(wake_fd_);
  ::close(fd_);
}

void NetlinkUplinkMonitor::run() {
  std::vector<char> buffer(32768);
  while (!stopping_) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(fds[1].revents & POLLIN)) continue;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      // One read can hold several messages; they collapse into at most one call of each sort.
      // Three route messages and one link message give link, then path.
      bool link = false, path = false;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) link = true;
        else path = true;
      }
      if (link) handler_(Change::link);
      if (path) handler_(Change::path);
    }
  }
}

// ---------------------------------------------------------------------------

std::shared_ptr<UplinkChangeWatcher> UplinkChangeWatcher::make(Settings settings, std::shared_ptr<WorkScheduler> queue,
                                                               Logger logger, Stopping stopping, Changed changed) {
  std::shared_ptr<UplinkChangeWatcher> w(new UplinkChangeWatcher());
  w->settings_ = std::move(settings);
  w->queue_ = std::move(queue);
  w->log_ = logger;
  w->stopping_ = std::move(stopping);
  w->changed_ = std::move(changed);
  return w;
}

// The monitor's handler holds the watcher weakly, so the monitor the watcher owns does not keep it
// alive. A second start while a monitor is held does nothing.
void UplinkChangeWatcher::start() {
  std::lock_guard lock(monitor_lock_);
  if (monitor_ || !settings_.monitor) return;
  std::weak_ptr<UplinkChangeWatcher> weak = weak_from_this();
  monitor_ = settings_.monitor([weak](UplinkMonitor::Change change) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_->post([weak, change] {
      auto self = weak.lock();
      if (!self || self->stopping_()) return;
      self->schedule(change == UplinkMonitor::Change::link ? "physicalLinkChanged" : "pathChanged");
    });
  });
  // The first signature, so that only later changes start recovery.
  queue_->post([weak] {
    if (auto self = weak.lock()) self->check("pathChanged");
  });
}

void UplinkChangeWatcher::stop() {
  std::unique_ptr<UplinkMonitor> monitor;
  {
    std::lock_guard lock(monitor_lock_);
    // Moved out so that the monitor is destroyed after the lock is released: its destructor may
    // wait for its thread.
    monitor = std::move(monitor_);
  }
  monitor.reset();
  std::weak_ptr<UplinkChangeWatcher> weak = weak_from_this();
  if (weak.expired()) return;  // teardown: the queue goes with the owner
  queue_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->pending_) self->queue_->cancel(*self->pending_);
    self->pending_.reset();
  });
}

// Each new change restarts the wait: with 150 ms, changes at 0 and 100 ms lead to one check at
// about 250 ms, carrying the later reason.
void UplinkChangeWatcher::schedule(const std::string& reason) {
  if (stopping_()) return;
  if (pending_) queue_->cancel(*pending_);
  std::weak_ptr<UplinkChangeWatcher> weak = weak_from_this();
  pending_ = queue_->post_after(settings_.debounce, [weak, reason] {
    if (auto self = weak.lock()) {
      self->pending_.reset();
      self->check(reason);
    }
  });
}

void UplinkChangeWatcher::check(const std::string& reason) {
  if (stopping_()) return;
  auto uplink = PhysicalUplinkDetector::currentPhysicalUplink(settings_.source, settings_.excludedInterfaces);
  auto signature = PhysicalUplinkDetector::pathSignature(settings_.source, uplink);
  // The new signature is stored before changed_ runs, so the same state seen again stays quiet.
  auto previous = std::exchange(last_signature_, signature);
  if (previous && *previous != signature) {
    log_->info("stage=physicalUplinkChanged scheduling recovery reason=" + reason + " signature=" + signature +
               " previous=" + *previous);
    changed_(reason);
  }
}

}  // namespace kit
