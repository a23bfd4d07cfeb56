#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace skarn::proxy::testing {

// A blocking TCP server on a fresh loopback port for test peers that speak
// their protocol with plain socket calls: one thread per connection runs
// `handle(fd)`, and the socket is closed when it returns. Destruction stops
// accepting, shuts every open connection down and joins all threads.
class ThreadPerConnectionServer {
 public:
  using Handler = std::function<void(int fd)>;

  // Null when the port cannot be bound.
  static std::unique_ptr<ThreadPerConnectionServer> start(Handler handle);
  ~ThreadPerConnectionServer();
  ThreadPerConnectionServer(const ThreadPerConnectionServer&) = delete;
  ThreadPerConnectionServer& operator=(const ThreadPerConnectionServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  explicit ThreadPerConnectionServer(Handler handle) : handle_(std::move(handle)) {}
  void accept_loop();

  Handler handle_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace skarn::proxy::testing
