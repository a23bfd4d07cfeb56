/*
 * Drives ResolvedLinkDns over a real D-Bus connection, with no systemd-resolved needed. PrivateBus
 * starts a dbus-daemon and publishes its address once a client can connect; FakeResolve1 then
 * claims resolved's name there and serves the manager's methods from its own thread. Each accepted
 * call becomes a line of text in a list guarded by a mutex, which the test compares as a whole, so
 * order and arguments both count. The bus has to come up before the fake and outlive it. If no
 * address is published, the test is skipped.
 */
#include "packet-tunnel/resolved_link_dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "skarn-lib/common/testing/child_process.h"

namespace corvane::tunnel {
namespace {

namespace fs = std::filesystem;

// A private bus from Debian's dbus-daemon, on a socket of its own.
class PrivateBus {
 public:
  PrivateBus() {
    auto program = skarn::testing::find_program("dbus-daemon");
    if (!program) return;
    // Process id and object address keep test processes running side by side, and two buses alive
    // in one process, out of each other's directory.
    dir_ = fs::temp_directory_path() / ("corvane-resolved-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir_);
    const auto socket = dir_ / "bus";
    daemon_ = skarn::testing::ChildProcess(
        {*program, "--session", "--nofork", "--address=unix:path=" + socket.string()});
    // The socket file appears a moment before the daemon accepts on it:
    // ready once a client gets through its hello.
    const std::string address = "unix:path=" + socket.string();
    // Up to 1000 tries with 10 ms between them, so about ten seconds of sleeping at most. If none
    // succeeds, address_ stays empty, just as when the program isn't found.
    for (int i = 0; i < 1000 && address_.empty(); ++i) {
      if (answers(address)) {
        address_ = address;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~PrivateBus() {
    // The child handle is replaced before the directory holding its socket is removed. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    daemon_ = skarn::testing::ChildProcess();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  // Each step runs only if the one before succeeded, so rc keeps the first failure. Asking for the
  // unique name is what waits for the bus's hello reply; sd_bus_start alone may return earlier.
  static bool answers(const std::string& address) {
    sd_bus* bus = nullptr;
    int rc = sd_bus_new(&bus);
    if (rc >= 0) rc = sd_bus_set_address(bus, address.c_str());
    if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
    if (rc >= 0) rc = sd_bus_start(bus);
    const char* unique = nullptr;
    if (rc >= 0) rc = sd_bus_get_unique_name(bus, &unique);
    sd_bus_flush_close_unref(bus);
    return rc >= 0;
  }

  fs::path dir_;
  skarn::testing::ChildProcess daemon_;
  std::string address_;
};

// Plays systemd-resolved's manager object: records every call in a text
// form; link 99 is refused as resolved refuses an unprivileged caller.
class FakeResolve1 {
 public:
  // An early return leaves ready_ false and starts no thread. The object is added before the name
  // is requested, so a client that sees an owner for resolve1 also finds its methods.
  explicit FakeResolve1(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    // Static because sd-bus keeps a pointer to the table rather than a copy. In the signatures,
    // "ia(iay)" is a link index and an array of family and address bytes; "ia(sb)" pairs a domain
    // with its routing flag.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", &FakeResolve1::set_dns, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", &FakeResolve1::set_domains, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", &FakeResolve1::set_default_route, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RevertLink", "i", "", &FakeResolve1::revert, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                 vtable, this) < 0)
      return;
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ready_ = true;
    // From here until the join, this thread alone uses the connection, as an sd_bus object must
    // not be shared between threads. A positive result means more may be queued, so the loop goes
    // straight on; on 0 it waits at most 20,000 microseconds, which bounds how long a stop goes
    // unnoticed.
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  // The thread must be joined before the connection it is processing is closed.
  ~FakeResolve1() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static FakeResolve1& self(void* data) { return *static_cast<FakeResolve1*>(data); }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns 0 for any link but 99. sd_bus_error_set gives a negative errno, which the handler
  // passes on so that sd-bus sends the error as the reply; the handlers check this before
  // recording, so a refused call leaves no line.
  static int refuse_99(sd_bus_message* m, std::int32_t link, sd_bus_error* error) {
    if (link != 99) return 0;
    (void)m;
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
  }
  static int set_dns(sd_bus_message* m, void* data, sd_bus_error* error) {
    std::int32_t link = 0;
    sd_bus_message_read(m, "i", &link);
    if (int r = refuse_99(m, link, error); r < 0) return r;
    std::string text = "SetLinkDNS " + std::to_string(link);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering a struct returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      std::int32_t family = 0;
      const void* bytes = nullptr;
      std::size_t size = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &size);
      char shown[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family, bytes, shown, sizeof shown);
      text += " " + std::to_string(family) + ":" + shown + "/" + std::to_string(size);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    self(data).record(text);
    return sd_bus_reply_method_return(m, "");
  }
  static int set_domains(sd_bus_message* m, void* data, sd_bus_error* error) {
    std::int32_t link = 0;
    sd_bus_message_read(m, "i", &link);
    if (int r = refuse_99(m, link, error); r < 0) return r;
    std::string text = "SetLinkDomains " + std::to_string(link);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    // An int, not a bool: sd-bus stores a D-Bus boolean as a full int.
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) {
      // The domain "." with the routing flag set is shown as "~.".
      text += std::string(" ") + (routing ? "~" : "") + name;
    }
    sd_bus_message_exit_container(m);
    self(data).record(text);
    return sd_bus_reply_method_return(m, "");
  }
  static int set_default_route(sd_bus_message* m, void* data, sd_bus_error* error) {
    std::int32_t link = 0;
    int on = 0;
    sd_bus_message_read(m, "ib", &link, &on);
    if (int r = refuse_99(m, link, error); r < 0) return r;
    self(data).record("SetLinkDefaultRoute " + std::to_string(link) + (on ? " yes" : " no"));
    return sd_bus_reply_method_return(m, "");
  }
  static int revert(sd_bus_message* m, void* data, sd_bus_error* error) {
    std::int32_t link = 0;
    sd_bus_message_read(m, "i", &link);
    if (int r = refuse_99(m, link, error); r < 0) return r;
    self(data).record("RevertLink " + std::to_string(link));
    return sd_bus_reply_method_return(m, "");
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(ResolvedLinkDns, SetsTheLinksServersDomainsAndDefaultRouteAndRevertsThem) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh --with-test-peers)";
  ResolvedLinkDns resolved(bus.address());
  // Nobody owns resolve1 yet: the tunnel falls back to its port-53 hijack.
  EXPECT_FALSE(resolved.available());
  // An address with no bus behind it counts as unavailable too.
  EXPECT_FALSE(ResolvedLinkDns("unix:path=/nonexistent/bus").available());

  FakeResolve1 fake(bus.address());
  ASSERT_TRUE(fake.ready());
  ASSERT_TRUE(resolved.available());

  // Every name ("") through the tunnel's server: the link is the default route.
  ASSERT_TRUE(resolved.apply(7, {"198.18.0.2"}, {""}));
  // Only some names: routing domains, no default route.
  ASSERT_TRUE(resolved.apply(8, {"198.18.0.2", "fd00:a37e::2"}, {"corp.example", "lan"}));
  ASSERT_TRUE(resolved.revert(7));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "SetLinkDNS 7 2:198.18.0.2/4",
                              "SetLinkDomains 7 ~.",
                              "SetLinkDefaultRoute 7 yes",
                              "SetLinkDNS 8 2:198.18.0.2/4 10:fd00:a37e::2/16",
                              "SetLinkDomains 8 ~corp.example ~lan",
                              "SetLinkDefaultRoute 8 no",
                              "RevertLink 7",
                          }));

  // A refusal comes back with resolved's reason; a bad server text is ours.
  auto refused = resolved.apply(99, {"198.18.0.2"}, {""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "dnsSettingsFailed");
  // The failing method's name precedes the bus's text, and SetLinkDNS is the first of the three
  // calls.
  EXPECT_EQ(refused.error().description, "SetLinkDNS: Access denied");
  auto bad = resolved.apply(7, {"not-an-address"}, {""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalidNetworkSettings");
}

}  // namespace
}  // namespace corvane::tunnel
