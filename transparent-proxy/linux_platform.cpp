/*
 * Diverts traffic with an nftables table plus one `ip` rule and route per address family, takes it
 * on IP_TRANSPARENT loopback sockets, and offers each connection or UDP client to the provider as
 * a flow. A TCP flow is judged on its own thread, then claimed, reset or relayed straight to its
 * destination. UDP datagrams are grouped by client into associations, whose mutex covers what the
 * listening loop, the engine side and the direct reader share. Answers to a UDP client leave from
 * sockets bound to the address it had sent to. The owner of a flow is looked up in /proc when its
 * source is first asked for.
 */
#include "transparent-proxy/linux_platform.h"

#include "kit/core/socket_failure_log.h"
#include "kit/policies/network_settings_plan.h"

#include "skarn-lib/app/process/process_lookup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#ifndef IP_TRANSPARENT
// The fallback numbers here are the Linux kernel's own option values, for C libraries whose
// headers lack the names.
#define IP_TRANSPARENT 19
#endif
#ifndef IP_RECVORIGDSTADDR
#define IP_RECVORIGDSTADDR 20
#endif
#ifndef IP_ORIGDSTADDR
// Equal to IP_RECVORIGDSTADDR because the kernel labels the control message with the number of the
// option that asked for it; the IPv6 pair works the same way.
#define IP_ORIGDSTADDR 20
#endif
#ifndef IPV6_TRANSPARENT
#define IPV6_TRANSPARENT 75
#endif
#ifndef IPV6_RECVORIGDSTADDR
#define IPV6_RECVORIGDSTADDR 74
#endif
#ifndef IPV6_ORIGDSTADDR
#define IPV6_ORIGDSTADDR 74
#endif

namespace corvane::transparent {
namespace {

using Transport = FlowEndpoint::Transport;

// A system program by its place, never by the caller's PATH (a user's
// PATH has no sbin, and it is the caller's to set).
std::string system_program(const std::string& name) {
  // A name with a slash is taken as a path and used as it stands.
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// In the child, before its exec: a provider raised by its file
// capabilities loses CAP_NET_ADMIN at an exec, and nft needs it, so it
// passes on as an ambient capability (root has it anyway).
void pass_network_admin_on() {
  // Version 3 splits the capability sets into two 32-bit words, hence the array below; pid 0 means
  // the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A failure here is not reported: the child still runs its program, which then fails by itself
  // if it lacked the right.
  if (::syscall(SYS_capget, &header, data) != 0) return;
  // The kernel raises an ambient capability only if it is both permitted and inheritable, so this
  // bit has to be set before the prctl.
  data[CAP_TO_INDEX(CAP_NET_ADMIN)].inheritable |= CAP_TO_MASK(CAP_NET_ADMIN);
  if (::syscall(SYS_capset, &header, data) != 0) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

// Runs a program (no shell) with `input` on its standard input; the error
// carries what it wrote to standard error.
kit::Result<void> run_program(const std::vector<std::string>& args, const std::string& input = {}) {
  // Found before the fork, so the child has less to do before its exec. An empty args throws here.
  const std::string program = system_program(args.at(0));
  int in[2], err[2];
  // O_CLOEXEC closes the child's inherited pipe ends at its exec, while the dup2 copies on 0 and 2
  // stay open. Without it the child would hold the write end of its own input and never see that
  // input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return kit::make_error("commandFailed", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return kit::make_error("commandFailed", std::strerror(errno));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    // Standard output is thrown away: callers use just the exit status and the error text, and
    // `nft list` may print a whole table.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    // The pointers lead into args, whose strings live on in the child's copy of memory until the
    // exec; execv needs the closing null.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pass_network_admin_on();
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  // Checked after the child's two ends are closed, since the parent gives those up whether or not
  // the fork worked.
  if (pid < 0) {
    ::close(in[1]);
    ::close(err[0]);
    return kit::make_error("commandFailed", std::strerror(errno));
  }
  std::size_t off = 0;
  // A pipe may take just part of the input, so writing goes on from off. Closing the write end
  // afterwards is what tells the program its input is complete.
  while (off < input.size()) {
    auto n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  std::string errors;
  char buf[512];
  // Reads on to the end even when enough text is kept, so the program cannot block on a full pipe.
  // The size is tested before the append, so at most 4095 + 512 = 4607 bytes are kept.
  for (;;) {
    auto n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    if (errors.size() < 4096) errors.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay a zombie and its
  // status would be lost.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal counts as failure too, as does the 127 the child exits with when execv fails.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kit::ok();
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
  // The message names the program and its first argument: {"nft", "-f", "-"} gives "nft -f failed:
  // " and then the error text.
  return kit::make_error("commandFailed", args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed: " + errors);
}

// Gives the host's addresses as text, of both families, in the resolver's order and without
// duplicates; a failed lookup gives an empty list.
std::vector<std::string> resolve_host(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  // Without a socket type getaddrinfo lists each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (auto* a = list; a; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    auto e = FlowEndpoint::fromSockaddr(s, Transport::tcp);
    if (e.ok() && std::find(out.begin(), out.end(), e->address) == out.end()) out.push_back(e->address);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

NftablesSettingsApplier::NftablesSettingsApplier(NftablesLayout layout) : layout_(std::move(layout)) {}

// Rules and routes live in the kernel and would outlast this object, still diverting traffic to a
// port with no listener behind it.
NftablesSettingsApplier::~NftablesSettingsApplier() {
  std::lock_guard lock(mutex_);
  if (installed_) remove();
}

// No settings means uninstall. The completion runs on the caller's thread after the lock is
// released, so it may call apply again without blocking on itself.
void NftablesSettingsApplier::apply(const std::optional<TransparentProxyNetworkSettings>& settings,
                                    Completion completion) {
  std::optional<kit::Error> error;
  {
    std::lock_guard lock(mutex_);
    if (!settings) {
      if (installed_) remove();
    } else if (auto r = install(*settings); !r.ok()) {
      // Runs whatever installed_ says, because install can fail after the table or one family's
      // routing is already in place.
      remove();
      error = r.error();
    }
  }
  completion(std::move(error));
}

// Expects mutex_ to be held. The order is host lookup, removal of leftovers, table, then routing
// for each family; an error returns at once and leaves the undoing to apply.
kit::Result<void> NftablesSettingsApplier::install(const TransparentProxyNetworkSettings& settings) {
  // A copy, so that the addresses resolved for this install do not pile up in layout_ for the next
  // one.
  auto layout = layout_;
  for (const auto& r : settings.excludedRules) {
    if (!r.host) continue;
    auto addresses = resolve_host(*r.host);
    // An unresolved host does not stop the install; it is logged and passed on with an empty
    // address list.
    if (addresses.empty()) log_.warning("stage=installNetworkSettings unresolvedHost host=" + *r.host);
    layout.resolvedHosts.emplace_back(*r.host, std::move(addresses));
  }
  // A provider that ended without its stop (killed, crashed) may have left
  // its table, rules and routes: they go first.
  KIT_TRY(const std::size_t leftovers, clear_leftovers(layout_.table));
  if (leftovers > 0) log_.info("stage=installNetworkSettings leftoversRemoved count=" + std::to_string(leftovers));
  // The rules go in through standard input as one ruleset, which nft applies as a single
  // transaction: all of it or nothing.
  KIT_TRY_VOID(run_program({"nft", "-f", "-"}, render_nftables(settings, layout)));
  // Set before the routing steps, because from here on there is something to undo.
  installed_ = true;
  const auto mark = std::to_string(layout_.claimMark);
  const auto table = std::to_string(kRoutingTable);
  const auto priority = std::to_string(kRulePriority);
  for (const char* family : {"-4", "-6"}) {
    const bool v6 = std::string(family) == "-6";
    if (v6 && !layout_.ipv6) continue;
    // Packets carrying the claim mark are looked up in a routing table of their own. Its one route
    // declares every address local on lo, so such a packet is delivered on this machine instead of
    // being sent out.
    auto rule = run_program({"ip", family, "rule", "add", "fwmark", mark, "lookup", table, "priority", priority});
    auto route = run_program({"ip", family, "route", "replace", "local", v6 ? "::/0" : "0.0.0.0/0", "dev", "lo",
                              "table", table});
    // A system without IPv6 still gets a working IPv4 install, whereas an IPv4 failure below ends
    // the whole install.
    if (v6 && (!rule.ok() || !route.ok())) {
      log_.warning("stage=installNetworkSettings ipv6Unavailable");
      continue;
    }
    KIT_TRY_VOID(rule);
    KIT_TRY_VOID(route);
  }
  // The chain claims every resolver's port 53, IPv6 ones while it claims IPv6.
  log_.info("stage=dnsSettings installed via=port53Claim resolvers=" +
            kit::describeSystemResolvers(kit::readSystemResolvConf(), [&](const kit::SystemResolver& r) {
              // With layout_.ipv6 off, an IPv6 resolver is logged as unclaimed and an IPv4 one as
              // claimed.
              return std::string(r.ipv6 && !layout_.ipv6 ? "unclaimed" : "claimed");
            }));
  return kit::ok();
}

// Expects mutex_ to be held. It has no way to return an error, so a failure is logged.
void NftablesSettingsApplier::remove() {
  if (auto cleared = clear_leftovers(layout_.table); !cleared.ok())
    log_.error("stage=removeNetworkSettings failed error=" + cleared.error().description);
  installed_ = false;
}

// Works from the table's name and the fixed routing numbers, not from what this process installed,
// so it can clean up after another one. The result counts the table and each deleted rule: a table
// with one IPv4 and one IPv6 rule gives 3.
kit::Result<std::size_t> NftablesSettingsApplier::clear_leftovers(const std::string& table) {
  std::size_t removed = 0;
  NftablesLayout layout;
  layout.table = table;
  // Listed first: only a table that is there makes a failed delete an error.
  if (run_program({"nft", "list", "table", "inet", table}).ok()) {
    KIT_TRY_VOID(run_program({"nft", "-f", "-"}, render_nftables_removal(layout)));
    ++removed;
  }
  const auto routing_table = std::to_string(kRoutingTable);
  // Rules are deleted until a delete fails, which means none is left at this priority; the cap of
  // 64 keeps the loop finite. The flush result is ignored, since the routing table may not exist.
  for (const char* family : {"-4", "-6"}) {
    // One rule per delete; a family the system lacks has none.
    for (int i = 0; i < 64 && run_program({"ip", family, "rule", "del", "priority", std::to_string(kRulePriority)}).ok();
         ++i)
      ++removed;
    (void)run_program({"ip", family, "route", "flush", "table", routing_table});
  }
  return removed;
}

// Returns an exit status, 0 for success even when nothing was found to remove, and reports on
// standard error.
int NftablesSettingsApplier::clear_after_crash(const std::string& table) {
  auto cleared = clear_leftovers(table);
  if (!cleared.ok()) {
    std::fprintf(stderr,
                 "corvane[transparentProxyRuntime] error: stage=networkSettings crashCleanup failed error=%s\n",
                 cleared.error().description.c_str());
    return 1;
  }
  std::fprintf(stderr, "corvane[transparentProxyRuntime] info: stage=networkSettings crashCleanup removed=%zu\n",
               *cleared);
  return 0;
}

// ---------------------------------------------------------------------------
// Socket owners

namespace {

std::string proc_hex(const FlowEndpoint& e) {
  char out[64];
  if (e.isIPv6()) {
    in6_addr a{};
    inet_pton(AF_INET6, e.address.c_str(), &a);
    std::uint32_t w[4];
    // The kernel prints an IPv6 address as four separate 32-bit words, so on a little-endian
    // machine ::1 ends in "01000000".
    std::memcpy(w, &a, 16);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], e.port);
  } else {
    in_addr a{};
    inet_pton(AF_INET, e.address.c_str(), &a);
    std::snprintf(out, sizeof out, "%08X:%04X", a.s_addr, e.port);
  }
  return out;
}

// The same for an IPv4 address held by an IPv6 socket, that is ::ffff:a.b.c.d. The fixed third
// word FFFF0000 is the bytes 00 00 FF FF read little-endian.
std::string proc_hex_mapped(const FlowEndpoint& e) {
  in_addr a{};
  inet_pton(AF_INET, e.address.c_str(), &a);
  char out[64];
  std::snprintf(out, sizeof out, "0000000000000000FFFF0000%08X:%04X", a.s_addr, e.port);
  return out;
}

// Returns the inode of the first row that matches, or none; a file that cannot be opened yields no
// rows and so none.
std::optional<unsigned long> find_inode(const std::string& file, const std::string& local,
                                        const std::optional<std::string>& remote) {
  std::ifstream in(file);
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, l, r, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    // The queue sizes and the timer are pairs joined by a colon, so each reads as one word and the
    // inode is the tenth. A row that does not parse is passed over.
    if (!(f >> sl >> l >> r >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    // Inode 0 marks a socket no process holds any more, such as one in TIME_WAIT.
    if (l != local || inode == 0) continue;
    // A remote made up of zeros and colons, such as "00000000:0000", is an unconnected socket and
    // still matches; any other remote has to be equal.
    if (remote && r != *remote && r.find_first_not_of("0:") != std::string::npos) continue;
    return inode;
  }
  return std::nullopt;
}

// The provider's sockets carry its own group (its effective group, which
// the kernel rules leave alone); the processes it looks up carry the user's
// (its real group), and the kernel shows a process's descriptors and
// executable only to a reader of the same groups. For the moment of the
// lookup this thread reads as the real group; no socket is made meanwhile.
class ReadingAsRealGroup {
 public:
  // setfsgid changes the calling thread alone, so other threads keep the provider's group. With
  // equal groups nothing is switched.
  ReadingAsRealGroup() : effective_(::getegid()) {
    if (::getgid() != effective_) ::setfsgid(::getgid());
  }
  ~ReadingAsRealGroup() {
    if (::getgid() != effective_) ::setfsgid(effective_);
  }
  // A copy would restore the group as soon as it was destroyed, while the original was still in
  // use.
  ReadingAsRealGroup(const ReadingAsRealGroup&) = delete;
  ReadingAsRealGroup& operator=(const ReadingAsRealGroup&) = delete;

 private:
  gid_t effective_;
};

}  // namespace

// Finds the process behind a local endpoint: table row, then inode, then pid, then executable and
// cgroup. If the row or the pid is not found, the source comes back with nothing filled in.
FlowSource find_socket_owner(const FlowEndpoint& local, const std::optional<FlowEndpoint>& remote) {
  FlowSource source;
  const bool tcp = local.transport == Transport::tcp;
  const std::string base = tcp ? "/proc/net/tcp" : "/proc/net/udp";
  std::optional<unsigned long> inode;
  if (local.isIPv6()) {
    inode = find_inode(base + "6", proc_hex(local), remote ? std::optional(proc_hex(*remote)) : std::nullopt);
  } else {
    inode = find_inode(base, proc_hex(local), remote ? std::optional(proc_hex(*remote)) : std::nullopt);
    // An application may speak IPv4 through an IPv6 socket, which is listed in the "6" file under
    // its mapped address.
    if (!inode)
      inode = find_inode(base + "6", proc_hex_mapped(local),
                         remote && !remote->isIPv6() ? std::optional(proc_hex_mapped(*remote)) : std::nullopt);
  }
  if (!inode) return source;
  // Lives until the return, so the pid search, the executable and the cgroup file are all read as
  // the real group.
  ReadingAsRealGroup reading;
  auto pid = skarn::app::process::socket_inode_owner(*inode);
  if (!pid) return source;
  source.pid = *pid;
  // The executable may be unreadable even though the pid is known; the path is then empty.
  source.executablePath = skarn::app::process::process_executable(*pid).value_or("");
  std::ifstream cgroup("/proc/" + std::to_string(*pid) + "/cgroup");
  std::string line;
  // The cgroup v2 entry starts with "0::", so "0::/user.slice/a.scope" gives
  // "/user.slice/a.scope".
  while (std::getline(cgroup, line))
    if (line.rfind("0::", 0) == 0) source.cgroupPath = line.substr(3);
  return source;
}

// ---------------------------------------------------------------------------
// Flows

namespace {

// Every socket operation of the flows that fails is logged once, with its
// errno (a reply socket that cannot bind fails for every datagram).
kit::SocketFailureLog& socket_failures() {
  static kit::SocketFailureLog failures(kit::AppLog::logger(kit::LogCategory::transparentProxyRuntime));
  return failures;
}

// Takes over the descriptor. Lingering for zero seconds makes close send a reset and drop unsent
// data, so the client sees a failed connection and not an orderly end.
void close_with_reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Copies one direction until the sender finishes, then shuts down just the writing side of the
// target, so the opposite direction can still finish.
void copy_stream(int from, int to) {
  std::vector<char> buffer(65536);
  for (;;) {
    auto n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buffer.data();
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a departed peer into an error; otherwise SIGPIPE could end
      // the process. A short send goes on with the rest.
      auto w = ::send(to, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// The system's handling of a flow the provider left alone: a connection of
// the provider's own (never claimed) to the original destination.
void relay_direct(UniqueFd client, const FlowEndpoint& destination) {
  // Blocks the calling thread until both directions are done.
  socklen_t length = 0;
  auto address = destination.sockaddr(length);
  if (!address.ok()) return;
  UniqueFd upstream(::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!upstream) {
    socket_failures().report("socket", "tcp " + destination.description(), errno);
    close_with_reset(client.release());
    return;
  }
  if (::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
    socket_failures().report("connect", destination.description(), errno);
    close_with_reset(client.release());
    return;
  }
  // The copies use plain descriptors while client and upstream keep ownership. The join comes
  // before either is destroyed, so no number is closed and reused under a running copy.
  const int a = client.get(), b = upstream.get();
  std::thread up([a, b] { copy_stream(a, b); });
  copy_stream(b, a);
  up.join();
}

// Owns an accepted connection until claimAndClose, components or take moves the socket out;
// whichever comes first gets it and the later ones find it empty.
class LinuxTcpFlow final : public TcpProxyFlow {
 public:
  LinuxTcpFlow(UniqueFd socket, FlowEndpoint client, FlowEndpoint destination)
      : socket_(std::move(socket)), client_(std::move(client)), destination_(std::move(destination)) {}
  FlowSource source() override {
    // Looked up at most once per flow; a lookup that finds no owner is kept as well.
    if (!source_) source_ = find_socket_owner(client_, destination_);
    return *source_;
  }
  bool claimAndClose() override {
    if (!socket_) return false;
    close_with_reset(socket_.release());
    return true;
  }
  kit::Result<FlowEndpoint> destination() override { return destination_; }
  kit::Result<TcpFlowComponents> components() override {
    if (!socket_) return kit::make_error("flowConsumed", "The flow's connection was already handed over.");
    return TcpFlowComponents{std::move(socket_), destination_};
  }
  // For a flow the provider declined; empty when the socket is already gone.
  UniqueFd take() { return std::move(socket_); }

 private:
  UniqueFd socket_;
  FlowEndpoint client_;
  FlowEndpoint destination_;
  std::optional<FlowSource> source_;
};

// A socket that sends as `from` (a foreign address, IP_TRANSPARENT): the
// answers of a claimed UDP flow come from the address and port the
// application sent to, a resolver's 53, a server's 443 or 123 too, so the
// bind needs CAP_NET_BIND_SERVICE below port 1024 (the package grants it).
UniqueFd transparent_sender(const FlowEndpoint& from) {
  socklen_t length = 0;
  auto address = from.sockaddr(length);
  if (!address.ok()) return {};
  UniqueFd fd(::socket(address->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    socket_failures().report("socket", "udp " + from.description(), errno);
    return {};
  }
  // Address reuse lets several associations bind the same foreign endpoint, as when two clients
  // ask one resolver at port 53.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to come before the bind, which would otherwise refuse an address that does not belong to
  // this machine.
  const int transparent = from.isIPv6() ? ::setsockopt(fd.get(), SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
                                        : ::setsockopt(fd.get(), SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  if (transparent != 0) {
    socket_failures().report(from.isIPv6() ? "setsockopt(IPV6_TRANSPARENT)" : "setsockopt(IP_TRANSPARENT)",
                             from.description(), errno);
    return {};
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
    socket_failures().report("bind", from.description(), errno);
    return {};
  }
  return fd;
}

}  // namespace

// One UDP association: the application's endpoint and what became of it.
struct TproxyListeners::Association : DatagramPort {
  // A new association has state closed, meaning undecided, while its closed flag is still false;
  // components or start_direct then picks the state.
  enum class State { proxied, direct, closed };
  FlowEndpoint client;
  FlowEndpoint firstDestination;
  // Not recursive: callbacks are copied or moved out under it and run after its release.
  std::mutex mutex;
  State state = State::closed;
  // Renewed by the application's datagrams and by direct answers; udp_loop drops an association by
  // its age.
  std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();
  // Proxied: staged datagrams until the engine reads.
  std::deque<Datagram> staged;
  // Both limits are zero until components sets them.
  std::size_t stagedBytes = 0, maximumDatagrams = 0, maximumBytes = 0;
  std::function<void(Datagram)> deliver;
  std::function<void()> ended;
  bool closed = false;
  // Tells a closed association that was turned down from one whose flow ran and ended.
  bool refused = false;
  // One sending socket per answering endpoint, opened at its first answer and kept until close.
  std::map<std::string, UniqueFd> senders;
  // Direct: the provider's own socket and its reader, woken to end.
  UniqueFd direct;
  UniqueFd directWake;
  std::thread directReader;

  // Wakes the direct reader through the eventfd and waits for it before the members it uses are
  // destroyed. Destroying a thread that is still joinable would end the process.
  ~Association() override {
    if (directWake) {
      std::uint64_t one = 1;
      (void)::write(directWake.get(), &one, sizeof one);
    }
    if (directReader.joinable()) directReader.join();
  }

  void receive(std::function<void(Datagram)> datagram, std::function<void()> end) override {
    std::deque<Datagram> pending;
    {
      std::lock_guard lock(mutex);
      deliver = std::move(datagram);
      ended = std::move(end);
      // Taken out under the lock and delivered after it, since a callback that calls send or close
      // would otherwise block on the same mutex.
      pending.swap(staged);
      stagedBytes = 0;
    }
    for (auto& d : pending) deliver(std::move(d));
  }

  // The endpoint in from is the server that answered; it becomes the source address the
  // application sees. After close, answers are dropped.
  void send(kit::ByteView payload, const FlowEndpoint& from) override {
    std::lock_guard lock(mutex);
    if (closed) return;
    // A socket that could not be opened leaves an empty entry, so the next answer from that
    // endpoint tries again.
    auto& fd = senders[from.description()];
    if (!fd) fd = transparent_sender(from);
    if (!fd) return;
    socklen_t length = 0;
    auto to = client.sockaddr(length);
    if (to.ok() && ::sendto(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&*to), length) < 0)
      socket_failures().report("sendto", from.description() + " to " + client.description(), errno);
  }

  // Its flow ran and is over: a datagram from the same client is a new
  // flow's (the client's port was given out again, or the engine restarted).
  // A refused one stays closed until the sweep, so that a client sending on
  // is not judged afresh datagram by datagram.
  bool flowEnded() {
    std::lock_guard lock(mutex);
    return closed && !refused;
  }

  // The refused mark is set before close, because in between flowEnded would take a closed
  // association without the mark for an ended flow.
  void refuse() {
    {
      std::lock_guard lock(mutex);
      refused = true;
    }
    close();
  }

  // Later calls return at once. The first one gives up the sending sockets and both callbacks,
  // along with whatever those held.
  void close() override {
    std::function<void()> end;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      state = State::closed;
      senders.clear();
      // Moving the callback out under the lock means it runs at most once, even when two threads
      // close together.
      end = std::exchange(ended, nullptr);
      deliver = nullptr;
    }
    // Never from inside the caller's call.
    if (end) std::thread(std::move(end)).detach();
  }

  // A datagram from the application.
  void arrived(Datagram d) {
    // Copied under the lock and called outside it, because the engine may answer from within the
    // call and send takes the same mutex.
    std::function<void(Datagram)> to_engine;
    {
      std::lock_guard lock(mutex);
      lastActive = std::chrono::steady_clock::now();
      // Each datagram goes to its own destination, so one direct socket serves every server this
      // client talks to.
      if (state == State::direct) {
        socklen_t length = 0;
        auto to = d.remote.sockaddr(length);
        if (to.ok() && direct && ::sendto(direct.get(), d.payload.data(), d.payload.size(), MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&*to), length) < 0)
          socket_failures().report("sendto", d.remote.description(), errno);
        return;
      }
      if (state != State::proxied || closed) return;
      if (!deliver) {
        // Datagrams beyond either limit are dropped, as UDP allows. With maximumBytes 1000 and 900
        // staged, one of 100 bytes still fits and one of 101 does not.
        if (staged.size() < maximumDatagrams && stagedBytes + d.payload.size() <= maximumBytes) {
          stagedBytes += d.payload.size();
          staged.push_back(std::move(d));
        }
        return;
      }
      to_engine = deliver;
    }
    to_engine(std::move(d));
  }

  // Runs before the association's first datagram arrives and starts the reader last, so the fields
  // are set without the lock.
  void start_direct() {
    const bool v6 = firstDestination.isIPv6();
    direct = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    directWake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    state = State::direct;
    // The state is already direct, so without a socket later datagrams are dropped and the flow is
    // not judged again.
    if (!direct) {
      socket_failures().report("socket", "udp " + firstDestination.description(), errno);
      return;
    }
    directReader = std::thread([this] {
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        pollfd fds[2] = {{directWake.get(), POLLIN, 0}, {direct.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // The wake is looked at first, so steady traffic cannot delay the end.
        if (fds[0].revents & POLLIN) return;
        // After an interrupted poll revents still holds the initial zeros, so the loop simply
        // polls again.
        if (!(fds[1].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        // Linux may report a datagram as readable and then discard it for a bad checksum. A
        // blocking read would then hang and miss the wake.
        auto n = ::recvfrom(direct.get(), buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                            &length);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
          socket_failures().report("recvfrom", firstDestination.description(), errno);
          return;
        }
        auto e = FlowEndpoint::fromSockaddr(from, Transport::udp);
        // Goes back through send, so the application gets the answer from the very endpoint it
        // addressed.
        if (e.ok()) send(kit::ByteView(buffer.data(), static_cast<std::size_t>(n)), *e);
        {
          std::lock_guard lock(mutex);
          lastActive = std::chrono::steady_clock::now();
        }
      }
    });
  }
};

namespace {

// A short-lived view of an association for the provider to judge. It lives on the stack of
// udp_loop, while the association lives on through shared ownership.
class LinuxUdpFlow final : public UdpProxyFlow {
 public:
  explicit LinuxUdpFlow(std::shared_ptr<TproxyListeners::Association> association)
      : association_(std::move(association)) {}
  FlowSource source() override {
    // No remote is given, because a UDP socket is often unconnected and its row then shows none.
    if (!source_) source_ = find_socket_owner(association_->client, std::nullopt);
    return *source_;
  }
  bool claimAndClose() override {
    // Refusing instead of closing keeps the same client from being judged again with its next
    // datagram.
    association_->refuse();
    return true;
  }
  kit::Result<std::optional<FlowEndpoint>> localSource() override { return std::optional(association_->client); }
  kit::Result<UdpFlowComponents> components(std::size_t maximumDatagrams, std::size_t maximumBytes) override {
    // From here arriving datagrams are staged, until the receiver of these components calls
    // receive.
    std::lock_guard lock(association_->mutex);
    association_->state = TproxyListeners::Association::State::proxied;
    association_->maximumDatagrams = maximumDatagrams;
    association_->maximumBytes = maximumBytes;
    return UdpFlowComponents{association_, association_->client};
  }

 private:
  std::shared_ptr<TproxyListeners::Association> association_;
  std::optional<FlowSource> source_;
};

// Makes a loopback socket that can take traffic meant for other addresses. The caller owns the
// returned descriptor; each failure path closes it first.
kit::Result<int> transparent_socket(int family, int type, std::uint16_t port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::make_error("listenerUnavailable", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Holds the result of the transparent option alone, the one without which diverted traffic could
  // not be taken.
  int ok;
  sockaddr_storage s{};
  socklen_t length;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ok = ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one);
    // A datagram socket learns the original destination from a control message on each datagram;
    // TCP needs none, as the accepted socket's local address tells it.
    if (type == SOCK_DGRAM) ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    length = sizeof *a;
  } else {
    ok = ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
    if (type == SOCK_DGRAM) ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    length = sizeof *a;
  }
  if (ok != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return kit::make_error("listenerUnavailable", std::string("IP_TRANSPARENT is refused: ") + std::strerror(e));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), length) != 0 || (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
    int e = errno;
    ::close(fd);
    return kit::make_error("listenerUnavailable", std::string("The proxy port cannot be bound: ") + std::strerror(e));
  }
  return fd;
}

// Port 0 lets the kernel pick a free port, and this reads back the one it chose; 0 comes back when
// the address cannot be read.
std::uint16_t bound_port(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
  auto e = FlowEndpoint::fromSockaddr(s, Transport::tcp);
  return e.ok() ? e->port : 0;
}

}  // namespace

// The IPv4 sockets are required and the IPv6 ones optional. Threads start last, because the loops
// read the ports and the wake descriptor.
kit::Result<std::unique_ptr<TproxyListeners>> TproxyListeners::open(std::uint16_t tcpPort, std::uint16_t udpPort,
                                                                    ProviderSlot provider) {
  std::unique_ptr<TproxyListeners> l(new TproxyListeners());
  l->provider_ = std::move(provider);
  KIT_TRY(int tcp, transparent_socket(AF_INET, SOCK_STREAM, tcpPort));
  l->fds_.push_back(tcp);
  l->tcp_port_ = bound_port(tcp);
  auto udp = transparent_socket(AF_INET, SOCK_DGRAM, udpPort);
  if (!udp.ok()) {
    ::close(tcp);
    return udp.error();
  }
  l->fds_.push_back(*udp);
  l->udp_port_ = bound_port(*udp);
  l->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // True marks a stream socket. The IPv6 sockets ask for the ports actually bound above, so a
  // requested port 0 still ends in the same number for both families.
  std::vector<std::pair<int, bool>> loops = {{tcp, true}, {*udp, false}};
  // IPv6 where the system has it, on the same ports.
  if (auto tcp6 = transparent_socket(AF_INET6, SOCK_STREAM, l->tcp_port_); tcp6.ok()) {
    l->fds_.push_back(*tcp6);
    loops.emplace_back(*tcp6, true);
  }
  if (auto udp6 = transparent_socket(AF_INET6, SOCK_DGRAM, l->udp_port_); udp6.ok()) {
    l->fds_.push_back(*udp6);
    loops.emplace_back(*udp6, false);
  }
  for (auto [fd, stream] : loops) {
    // A plain pointer stays valid when the unique_ptr is moved to the caller, since the object
    // itself does not move.
    auto* self = l.get();
    const int f = fd;
    if (stream) l->threads_.emplace_back([self, f] { self->accept_loop(f); });
    else l->threads_.emplace_back([self, f] { self->udp_loop(f); });
  }
  return l;
}

// The order matters: set the flag, wake the loops, join them, and close the descriptors last, so
// no loop polls a closed one.
TproxyListeners::~TproxyListeners() {
  stopping_ = true;
  // One write is enough for all the loops, because none of them reads the eventfd and it stays
  // readable.
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(wake_fd_);
}

void TproxyListeners::accept_loop(int fd) {
  while (!stopping_) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(fds[1].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) {
      // These three are ordinary: a signal, a connection that is gone again, or a client that gave
      // up before the accept.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        socket_failures().report("accept", "tcp port " + std::to_string(tcp_port_), errno);
      continue;
    }
    // On a transparent socket the local address of an accepted connection is the one the client
    // dialled, not the listener's.
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_length);
    auto from = FlowEndpoint::fromSockaddr(peer, Transport::tcp);
    auto to = FlowEndpoint::fromSockaddr(local, Transport::tcp);
    if (!from.ok() || !to.ok()) {
      ::close(client);
      continue;
    }
    // Each flow is judged on a thread of its own so that a slow owner
    // lookup never holds up the next connection.
    std::thread([this, client, from = *from, to = *to] {
      auto flow = std::make_shared<LinuxTcpFlow>(UniqueFd(client), from, to);
      // Asked anew for each flow, so a provider that came or went since the last one is noticed.
      auto provider = provider_();
      if (!provider) {
        // With no provider the connection is reset, not relayed.
        flow->claimAndClose();
        return;
      }
      if (provider->handleNewFlow(*flow)) return;
      // The provider declined. If it consumed the socket all the same, take gives nothing and
      // there is nothing to relay.
      if (auto socket = flow->take()) relay_direct(std::move(socket), to);
    }).detach();
  }
}

// Each UDP socket has its own loop and its own map, so the map needs no lock; just the
// associations in it are shared.
void TproxyListeners::udp_loop(int fd) {
  std::map<std::string, std::shared_ptr<Association>> associations;
  std::vector<std::uint8_t> buffer(65536);
  constexpr auto kIdle = std::chrono::seconds(60);
  auto last_sweep = std::chrono::steady_clock::now();
  while (!stopping_) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    // The timeout of 5000 ms lets the sweep below run even when no datagram comes.
    if (::poll(fds, 2, 5000) < 0 && errno != EINTR) break;
    if (stopping_) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sweep > std::chrono::seconds(5)) {
      last_sweep = now;
      for (auto it = associations.begin(); it != associations.end();) {
        // Read under the lock, which ends with the inner block because close takes it again.
        bool gone;
        {
          std::lock_guard lock(it->second->mutex);
          gone = it->second->closed || now - it->second->lastActive > kIdle;
        }
        if (gone) {
          // The engine may still hold the association, so erasing it from the map alone would not
          // end its flow.
          it->second->close();
          it = associations.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!(fds[1].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    char control[256];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) socket_failures().report("recvmsg", "udp port " + std::to_string(udp_port_), errno);
      continue;
    }
    std::optional<FlowEndpoint> destination;
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
        sockaddr_storage s{};
        // The header length is taken off: with a 16-byte header, cmsg_len 32 leaves 16 bytes, one
        // IPv4 socket address. The min keeps the copy within s.
        std::memcpy(&s, CMSG_DATA(c), std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof s));
        if (auto e = FlowEndpoint::fromSockaddr(s, Transport::udp); e.ok()) destination = *e;
      }
    }
    auto client = FlowEndpoint::fromSockaddr(peer, Transport::udp);
    // Without the original destination there is nowhere to send the datagram, so it is dropped.
    if (!destination || !client.ok()) continue;
    // The payload is copied, because the next round overwrites the buffer.
    DatagramPort::Datagram datagram{kit::Bytes(buffer.begin(), buffer.begin() + n), *destination};
    // The key is the client alone, so its datagrams to different servers share one association.
    // This is a reference into the map, so the assignment below fills the entry.
    auto& association = associations[client->description()];
    // A closed association would swallow the datagram (and every retry of
    // it): the client's next lookup from a port an ended flow had used got no
    // answer until that association had been left idle for a minute.
    if (!association || association->flowEnded()) {
      association = std::make_shared<Association>();
      association->client = *client;
      association->firstDestination = *destination;
      auto provider = provider_();
      LinuxUdpFlow flow(association);
      if (!provider) {
        flow.claimAndClose();
      } else if (!provider->handleNewUDPFlow(flow, *destination)) {
        association->start_direct();
      }
    }
    // Comes after the decision on a new flow, so its first datagram is staged, sent on directly or
    // dropped like the later ones.
    association->arrived(std::move(datagram));
  }
  // Stopping ends the remaining flows by close, which runs the end callback of each that has one.
  for (auto& [key, a] : associations) a->close();
}

}  // namespace corvane::transparent
