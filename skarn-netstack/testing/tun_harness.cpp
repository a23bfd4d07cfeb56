/*
 * Runs the network stack against the kernel's own TCP/IP by way of a TUN device that sits in a
 * network namespace. A TunNamespace sets up the namespace, its addresses and routes and holds the
 * device descriptor; a StackPump given such a descriptor moves packets between it and the stack on
 * one thread. Coroutines on that thread share the engine's state, so they need no locks among
 * themselves. With an impairment set, packets detour through an Impairer and a timer loop sends
 * them on. The pump's destructor posts the wind-down to the same thread and waits for it to end.
 */
#include "skarn-netstack/testing/tun_harness.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cstdio>
#include <ctime>
#include <list>
#include <random>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

namespace skarn::netstack::testing {

namespace asio = boost::asio;

CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  // Runs after fread has met end of file, since closing the pipe earlier could cut off a command
  // that is still writing.
  int st = pclose(p);
  // A wait status packs the exit code with other bits: exit code 2 arrives as 512 and is unpacked
  // to 2. Death by a signal has no exit code and gives -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Returns an empty string when tests can run. Root alone proves too little, for instance in a
// container, so a throwaway namespace is really created and entered.
std::string namespaces_unavailable_reason() {
  if (geteuid() != 0) return "needs root to create network namespaces and TUN devices";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  std::string probe = fmt::format("skarn-probe-{}", getpid());
  auto r = run_command("ip netns add " + probe);
  if (r.status != 0) return "ip netns add failed: " + r.output;
  auto e = run_command("ip netns exec " + probe + " true");
  // Deleted before the exec result is checked, so the probe goes away on both outcomes.
  run_command("ip netns del " + probe);
  if (e.status != 0) return "ip netns exec failed: " + e.output;
  return {};
}

std::unique_ptr<TunNamespace> TunNamespace::create(const std::string& tag, std::string* error) {
  std::unique_ptr<TunNamespace> ns(new TunNamespace());
  ns->name_ = fmt::format("skarn-{}-{}", tag, getpid());
  // Clears a leftover of the same name, which would make the add below fail; normally there is
  // none, so the result is ignored.
  run_command("ip netns del " + ns->name_);
  // Returning nullptr also destroys ns, whose destructor closes the descriptor and deletes the
  // namespace, so a failure at any step cleans up.
  auto fail = [&](const std::string& what) {
    *error = what;
    return nullptr;
  };
  if (run_command("ip netns add " + ns->name_).status != 0) return fail("ip netns add failed");
  ns->fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (ns->fd_ < 0) return fail("cannot open /dev/net/tun");
  ifreq ifr{};
  // IFF_NO_PI leaves out the 4-byte prefix, so each read or write on the descriptor is exactly one
  // bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The modulo keeps the name within IFNAMSIZ (16 with the terminator): pid 1234567 gives sk34567.
  std::string dev = fmt::format("sk{}", getpid() % 100000);
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
  if (ioctl(ns->fd_, TUNSETIFF, &ifr) < 0) return fail("TUNSETIFF failed");
  std::string n = ns->name_;
  // Order matters: the device moves first, which the later commands rely on, and must be up before
  // routes can use it. The descriptor keeps working from outside the namespace after the move.
  // nodad makes the IPv6 address usable at once, without duplicate address detection.
  std::string cmds[] = {
      fmt::format("ip link set {} netns {}", dev, n),
      fmt::format("ip -n {} link set {} name sktun0", n, dev),
      fmt::format("ip -n {} link set lo up", n),
      fmt::format("ip -n {} link set sktun0 mtu 1500 up", n),
      fmt::format("ip -n {} addr add 10.1.0.2/24 dev sktun0", n),
      fmt::format("ip -n {} -6 addr add fd00:1::2/64 dev sktun0 nodad", n),
      fmt::format("ip -n {} route add default dev sktun0", n),
      fmt::format("ip -n {} -6 route add default dev sktun0", n),
  };
  for (const auto& c : cmds) {
    auto r = run_command(c);
    if (r.status != 0) return fail(c + ": " + r.output);
  }
  return ns;
}

TunNamespace::~TunNamespace() {
  if (fd_ >= 0) close(fd_);
  run_command("ip netns del " + name_);
}

// The command is placed between single quotes, so it must not contain one itself.
CommandResult TunNamespace::exec(const std::string& command) const {
  return run_command(fmt::format("ip netns exec {} sh -c '{}'", name_, command));
}

// setns changes the calling thread only: sockets it opens afterwards belong to the namespace,
// while existing sockets and other threads stay where they were. The namespace descriptor can be
// closed right after.
bool TunNamespace::enter_on_this_thread() const {
  int nsfd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return false;
  bool ok = setns(nsfd, CLONE_NEWNET) == 0;
  close(nsfd);
  return ok;
}

namespace {
using Clock = std::chrono::steady_clock;

// Holds packets of one direction for the impairment's delay; drops and
// reorders on the way in.
class Impairer {
 public:
  void configure(const StackPump::Impairment& i) { imp_ = i; }
  // False when the packet was dropped.
  bool admit(Packet&& p, Clock::time_point now, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    if (imp_.loss > 0 && u(rng) < imp_.loss) return false;
    auto delay = imp_.delay;
    // The extra delay lets later packets overtake this one. A delay of 5 ms becomes 10 ms; with no
    // delay set, the packet is still held for 1 ms.
    if (imp_.reorder > 0 && u(rng) < imp_.reorder) {
      delay += std::max(imp_.delay, std::chrono::microseconds(1000));
    }
    held_.push_back({now + delay, std::move(p)});
    return true;
  }
  template <typename F>
  void release(Clock::time_point now, F&& out) {
    // Scans the whole list because due times are not sorted: a reordered packet can stand ahead of
    // one that is due sooner. Packets due in the same pass leave in arrival order.
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->at <= now) {
        out(std::move(it->packet));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool empty() const { return held_.empty(); }

 private:
  struct Held {
    Clock::time_point at;
    Packet packet;
  };
  StackPump::Impairment imp_;
  std::list<Held> held_;
};
}  // namespace

// dup gives the stream descriptor its own number to close, so the caller's stays open; both share
// one open device and its non-blocking flag. The fixed seed repeats the same random sequence in
// each run.
struct StackPump::Engine {
  explicit Engine(asio::io_context& io, int fd)
      : parts(NetStack::create(io.get_executor())), tun(io, dup(fd)), tick(io), release(io) {}
  NetStack::Parts parts;
  asio::posix::stream_descriptor tun;
  asio::steady_timer tick;
  asio::steady_timer release;
  std::mt19937 rng{1};
  Impairer inbound;   // kernel to stack
  Impairer outbound;  // stack to kernel
};

void StackPump::set_impairment(Impairment to_stack, Impairment to_kernel) {
  engine_->inbound.configure(to_stack);
  engine_->outbound.configure(to_kernel);
  auto any = [](const Impairment& i) { return i.loss > 0 || i.reorder > 0 || i.delay.count() > 0; };
  // One flag covers both directions, so an unimpaired direction also passes through its Impairer
  // and waits there for the next release tick.
  impaired_ = any(to_stack) || any(to_kernel);
}

StackPump::StackPump(int tun_fd, Serve serve)
    : fd_(tun_fd), serve_(std::move(serve)), io_(std::make_unique<asio::io_context>()) {
  engine_ = std::make_unique<Engine>(*io_, fd_);
  // Started last, because run() uses the engine at once.
  thread_ = std::thread([this] { run(); });
}

StackPump::~StackPump() {
  // Wind down on the engine thread: without the listener and the UDP socket
  // the stack's output ends, every stream reads end of stream, and all
  // coroutines finish, so that no frame outlives the objects it uses.
  asio::post(*io_, [this] {
    // Cancelling cannot reach a timer wait that has already completed, so the timer loops test
    // this flag as well.
    stop_ = true;
    engine_->parts.listener.reset();
    engine_->parts.udp.reset();
    engine_->tun.cancel();
    engine_->tick.cancel();
    engine_->release.cancel();
  });
  // run() returns only when no work is left on the io_context, including what serve started there.
  thread_.join();
  // The engine's timers and descriptor are bound to the io_context, so they must go before it.
  engine_.reset();
  io_.reset();
}

void StackPump::run() {
  NetStack& stack = *engine_->parts.stack;
  auto& tun = engine_->tun;
  auto& rng = engine_->rng;
  auto& io_ = *this->io_;
  // Called on the engine thread before the context runs, so accepting can be set up before the
  // first packet is read.
  serve_(io_, *engine_->parts.listener);

  // Device to stack: drain what the kernel queued, then wait again.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec] = co_await tun.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // The cap gives the other coroutines a turn under load; packets left over are found by
          // the next wait.
          for (int i = 0; i < 256; ++i) {
            Packet p = stack.buffer(2048);
            ssize_t n = ::read(tun.native_handle(), p.data(), p.size());
            // The device is expected to be non-blocking: an empty queue gives -1 and ends the
            // batch, where a blocking read would stall the whole engine thread.
            if (n <= 0) {
              stack.recycle(std::move(p));
              break;
            }
            p.resize(size_t(n));
            ++packets_in_;
            if (impaired_) {
              engine_->inbound.admit(std::move(p), Clock::now(), rng);
              continue;
            }
            auto sent = stack.send(std::move(p));
            (void)sent;  // the kernel never hands us malformed packets
          }
        }
      },
      asio::detached);

  // Stack to device.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto p = co_await stack.next();
          if (!p) co_return;
          for (;;) {
            // Counted before impairment or a full queue can drop the packet, so this is what the
            // stack produced, not what the kernel received.
            ++packets_out_;
            if (impaired_) {
              engine_->outbound.admit(std::move(*p), Clock::now(), rng);
            } else {
              ssize_t w = ::write(tun.native_handle(), p->data(), p->size());
              (void)w;  // a full tun queue drops, as a link would
              stack.recycle(std::move(*p));
            }
            // Drains what is already queued without suspending; once nothing is left, the outer
            // loop waits again.
            p = stack.try_next();
            if (!p) break;
          }
        }
      },
      asio::detached);

  // CPU accounting of this thread.
  auto& tick = engine_->tick;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          timespec ts;
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
          // This clock measures the calling thread, so the engine thread has to sample it; readers
          // elsewhere see a value up to about 20 ms old.
          engine_cpu_ns_ = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
          tick.expires_after(std::chrono::milliseconds(20));
          auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || stop_) co_return;
        }
      },
      asio::detached);

  // Releases impaired packets when their delay is over.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto& timer = engine_->release;
        while (!stop_) {
          // The tick sets the precision: a packet due just after one tick leaves about 250
          // microseconds late. The loop keeps running slowly without impairment, so packets still
          // held when it is switched off get out too.
          timer.expires_after(std::chrono::microseconds(impaired_ ? 250 : 20000));
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || stop_) co_return;
          auto now = Clock::now();
          engine_->inbound.release(now, [&](Packet&& p) { (void)stack.send(std::move(p)); });
          engine_->outbound.release(now, [&](Packet&& p) {
            ssize_t w = ::write(tun.native_handle(), p.data(), p.size());
            (void)w;
          });
        }
      },
      asio::detached);

  io_.run();
  // A last sample adds the time spent since the previous tick, including the wind-down.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  engine_cpu_ns_ = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace skarn::netstack::testing
