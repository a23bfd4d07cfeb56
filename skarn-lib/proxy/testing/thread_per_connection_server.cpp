/*
 * Runs a blocking loopback server: one thread accepts connections and gives each to a thread of
 * its own, which calls the supplied handler. These threads and the destructor share the list of
 * open descriptors under one mutex. Teardown joins the acceptor first, so no connection can be
 * added while the remaining ones are woken and joined.
 */
#include "skarn-lib/proxy/testing/thread_per_connection_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace skarn::proxy::testing {

std::unique_ptr<ThreadPerConnectionServer> ThreadPerConnectionServer::start(Handler handle) {
  // A peer that closes mid-write must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ThreadPerConnectionServer> s(new ThreadPerConnectionServer(std::move(handle)));
  s->listener_ = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, so the kernel picks a free one, which getsockname
  // reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s->listener_, 16) != 0)
    return nullptr;
  socklen_t alen = sizeof addr;
  getsockname(s->listener_, reinterpret_cast<sockaddr*>(&addr), &alen);
  s->port_ = ntohs(addr.sin_port);
  s->acceptor_ = std::thread([raw = s.get()] { raw->accept_loop(); });
  return s;
}

ThreadPerConnectionServer::~ThreadPerConnectionServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out under the lock but joined after its release, because each connection thread needs
    // the mutex to finish.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

void ThreadPerConnectionServer::accept_loop() {
  while (!stopping_) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] {
      handle_(fd);
      std::lock_guard inner(mutex_);
      // Dropped from the list before the close and under the same lock, so the destructor cannot
      // shut down a descriptor number the system has since reused.
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      close(fd);
    });
  }
}

}  // namespace skarn::proxy::testing
