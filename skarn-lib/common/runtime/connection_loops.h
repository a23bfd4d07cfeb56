#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// Loops of their own for accepted connections, one thread each, so a host
// program that owns the process relays on all of the machine's cores. The
// listeners keep accepting on the engine loop and hand each connection to
// the next connection loop. Only the host installs them: the packet engine
// (started through the C functions) keeps every task on its one loop.
namespace skarn::runtime {

namespace asio = boost::asio;

class ConnectionLoops {
 public:
  // Starts `count` loops (at least one), each run by its own thread.
  explicit ConnectionLoops(unsigned count);
  // Stops the loops and joins their threads; the connections still running
  // there are dropped (their frames destroyed) on the destroying thread.
  // Destroyed on one of its own loops (the last reference dropped there),
  // it returns at once and a thread of its own does that.
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  // Stops running the connections (from any thread); they are dropped when
  // the loops are destroyed.
  void stop();
  // The loops in turn.
  asio::any_io_executor next();
  // Every loop, for work each of their threads must do itself.
  std::vector<asio::any_io_executor> all() const;
  // Has each loop go on on a new thread, which first runs `first`: the old
  // one leaves its loop between two handlers and ends before the new one
  // starts (joined by it). Only an ending thread gives the allocator's
  // per-thread caches back (glibc keeps each thread's last freed blocks of
  // every small size, Asio its recycled ones); after a burst they are spread
  // over the thread's whole heap and keep most of its pages resident.
  // Returns at once, with how many loops will run `first`: loops being
  // stopped, or already moving to a new thread, are left be.
  std::size_t renew_threads(const std::function<void()>& first);

 private:
  struct Loop;
  static void run(Loop* loop, std::function<void()> first);
  // Stops `loops`, joins their threads and destroys them.
  static void tear_down(std::vector<std::unique_ptr<Loop>>& loops);
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

// Installs `loops` for the listeners of this process until the guard goes
// (the owner keeps them alive meanwhile), with `engine`, the executor of the
// engine loop the components run on; installing while others are installed
// keeps the first.
class InstalledConnectionLoops {
 public:
  InstalledConnectionLoops(std::shared_ptr<ConnectionLoops> loops, asio::any_io_executor engine);
  ~InstalledConnectionLoops();
  InstalledConnectionLoops(const InstalledConnectionLoops&) = delete;
  InstalledConnectionLoops& operator=(const InstalledConnectionLoops&) = delete;

 private:
  bool installed_ = false;
};

// Where a listener runs its next connection: the next installed loop, or
// nothing when none are installed (the connection stays on the listener's).
std::optional<asio::any_io_executor> next_connection_loop();
// Every installed connection loop; none when none are installed.
std::vector<asio::any_io_executor> connection_loops();
// ConnectionLoops::renew_threads on the installed loops; how many loops
// will run `first` (0 when none are installed).
std::size_t renew_connection_loop_threads(const std::function<void()>& first);

// The engine loop while connection loops are installed: what a component
// holding one connection or device for many sessions (a QUIC connection, a
// tunnel device, an SSH session) and the resolver run all their work on, so
// connections on other loops reach them only through it. None when no
// connection loops are installed: everything already runs on one loop.
std::optional<asio::any_io_executor> engine_loop();

}  // namespace skarn::runtime
