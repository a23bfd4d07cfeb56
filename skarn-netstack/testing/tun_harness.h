#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "skarn-netstack/stack.h"

// Test and benchmark support: a private network namespace whose default
// routes lead into a TUN device, and a pump that hands the device's packets
// to a NetStack running on its own engine thread.
namespace skarn::netstack::testing {

// Runs a shell command; returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::string& command);

// Empty when namespaces can be used here, else why not.
std::string namespaces_unavailable_reason();

// A namespace "skarn-<tag>-<pid>" with a TUN device "sktun0" inside,
// addressed 10.1.0.2/24 and fd00:1::2/64, default routes through it.
class TunNamespace {
 public:
  static std::unique_ptr<TunNamespace> create(const std::string& tag, std::string* error);
  ~TunNamespace();

  const std::string& name() const { return name_; }
  int tun_fd() const { return fd_; }
  // Runs a shell command inside the namespace.
  CommandResult exec(const std::string& command) const;
  // Switches the calling thread into the namespace (for benchmark senders).
  bool enter_on_this_thread() const;

 private:
  TunNamespace() = default;
  std::string name_;
  int fd_ = -1;
};

// Owns the engine thread: a NetStack fed from the TUN fd and writing back
// into it. `serve` is called on the engine thread with the listener; it
// co_spawns whatever handles the accepted streams.
class StackPump {
 public:
  using Serve = std::function<void(boost::asio::io_context&, TcpListener&)>;
  StackPump(int tun_fd, Serve serve);
  ~StackPump();

  // Loss, reordering and delay applied by the pump itself to both
  // directions, for kernels without the netem qdisc. Set before traffic.
  struct Impairment {
    double loss = 0;
    double reorder = 0;  // share of packets held back one extra delay step
    std::chrono::microseconds delay{0};
  };
  void set_impairment(Impairment to_stack, Impairment to_kernel);
  uint64_t packets_in() const { return packets_in_; }
  uint64_t packets_out() const { return packets_out_; }
  // CPU time the engine thread used so far, in seconds.
  double engine_cpu_seconds() const { return engine_cpu_ns_.load() / 1e9; }

 private:
  void run();

  struct Engine;

  int fd_;
  Serve serve_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Engine> engine_;  // outlives the coroutine frames in io_
  std::thread thread_;
  std::atomic<bool> impaired_{false};
  std::atomic<uint64_t> packets_in_{0};
  std::atomic<uint64_t> packets_out_{0};
  std::atomic<uint64_t> engine_cpu_ns_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace skarn::netstack::testing
