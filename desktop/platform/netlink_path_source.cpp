/*
 * Reports the machine's network path at the start and after kernel network changes. start() opens
 * a monitor whose callback builds a fingerprint on the monitor's own thread and queues it to this
 * object's thread, where deliver() calls the handler. The fingerprint joins interface kinds from
 * sysfs, default routes from procfs and the physical uplink's signature.
 */
#include "desktop/platform/netlink_path_source.h"

#include <QMetaObject>

#include <ifaddrs.h>
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kit/policies/physical_uplink.h"

namespace app {
namespace {

namespace fs = std::filesystem;

enum class InterfaceKind { wifi, wired, cellular, other, loopback };

// The kind of a network interface, from sysfs: wireless devices carry a
// "wireless" or "phy80211" entry; ARPHRD 1 (Ethernet) with a device is
// wired; WWAN devices are cellular; tunnels and bridges are other.
InterfaceKind interface_kind(const std::string& name) {
  const fs::path base = fs::path("/sys/class/net") / name;
  std::error_code ec;
  // Wireless comes first because a Wi-Fi interface usually also has type 1 and a device, and would
  // otherwise count as wired. A type file that cannot be read leaves type at 0, which ends as
  // other.
  if (fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec)) return InterfaceKind::wifi;
  std::ifstream typeFile(base / "type");
  int type = 0;
  typeFile >> type;
  if (type == 772) return InterfaceKind::loopback;
  std::ifstream uevent(base / "uevent");
  std::string line;
  while (std::getline(uevent, line))
    if (line == "DEVTYPE=wwan") return InterfaceKind::cellular;
  if (type == 1 && fs::exists(base / "device", ec)) return InterfaceKind::wired;
  return InterfaceKind::other;
}

bool has_default_route() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    // Iface Destination Gateway ...: a destination of 00000000 is a default.
    auto tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, 8, "00000000") == 0) return true;
  }
  // The IPv6 table has no header line. The 36 characters compared are 32 zeros of destination, a
  // space, the prefix length 00 and a space; routes on lo are passed over because they lead
  // nowhere outside.
  std::ifstream routes6("/proc/net/ipv6_route");
  while (std::getline(routes6, line))
    if (line.compare(0, 36, "00000000000000000000000000000000 00 ") == 0 && line.find(" lo") == std::string::npos)
      return true;
  return false;
}

}  // namespace

NetlinkPathSource::NetlinkPathSource(Reader read, QObject* parent) : QObject(parent), read_(std::move(read)) {}

// The monitor's callback uses read_ and this object, so its thread is joined here while the
// members still exist. The flag is cleared first, so a delivery already queued does nothing.
NetlinkPathSource::~NetlinkPathSource() {
  *alive_ = false;
  monitor_.reset();  // joins the monitor's thread
}

NetworkPathFingerprint NetlinkPathSource::currentFingerprint() {
  NetworkPathFingerprint f;
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // getifaddrs lists an interface once per address, and the set reduces that to one name.
    // Entries without an address have a null ifa_addr.
    for (auto* a = list; a; a = a->ifa_next)
      if (a->ifa_addr && (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING)) names.insert(a->ifa_name);
    ::freeifaddrs(list);
  }
  for (const auto& name : names) {
    switch (interface_kind(name)) {
      case InterfaceKind::wifi:
        f.usesWiFi = true;
        break;
      case InterfaceKind::wired:
        f.usesWiredEthernet = true;
        break;
      case InterfaceKind::cellular:
        f.usesCellular = true;
        f.isExpensive = true;
        break;
      case InterfaceKind::other:
        f.usesOther = true;
        break;
      case InterfaceKind::loopback:
        break;
    }
  }
  // The status rests on the routes alone: an interface that is up without a default route still
  // gives unsatisfied.
  f.status = has_default_route() ? NetworkPathFingerprint::Status::satisfied
                                 : NetworkPathFingerprint::Status::unsatisfied;
  const auto source = kit::PhysicalUplinkDetector::system();
  f.physicalSignature =
      kit::PhysicalUplinkDetector::pathSignature(source, kit::PhysicalUplinkDetector::currentPhysicalUplink(source, {}));
  return f;
}

void NetlinkPathSource::start(std::function<void(NetworkPathFingerprint)> handler) {
  handler_ = std::move(handler);
  // With a monitor running, a second start() only swaps the handler and sends no new baseline.
  if (monitor_) return;
  std::weak_ptr<bool> alive = alive_;
  // read_ runs on the monitor's thread here and on the caller's thread for the baseline, so a
  // Reader must bear being called from both.
  auto opened = kit::NetlinkUplinkMonitor::open([this, alive](kit::UplinkMonitor::Change) {
    // On the monitor's thread: read here, deliver on the main thread.
    auto fingerprint = read_();
    QMetaObject::invokeMethod(
        this,
        [this, alive, fingerprint] {
          if (auto a = alive.lock(); a && *a) deliver(fingerprint);
        },
        Qt::QueuedConnection);
  });
  // When the monitor cannot be opened, the handler still gets the baseline below, but no later
  // changes.
  if (opened.ok()) monitor_ = std::move(*opened);
  // The first report sets the model's baseline.
  deliver(read_());
}

void NetlinkPathSource::deliver(NetworkPathFingerprint fingerprint) {
  if (handler_) handler_(std::move(fingerprint));
}

}  // namespace app
