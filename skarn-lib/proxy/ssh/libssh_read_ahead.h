#pragma once

#include <cstddef>
#include <memory>

// libssh takes in its socket through a fixed 4 KiB buffer and polls the
// socket before every read, so a bulk download through it costs two system
// calls per 4 KiB, over a third of the client's time. A connection's socket
// is read here in large chunks instead, the bytes handed to libssh from
// memory: libssh's own imports of recv(2) and poll(2) (its relocation
// slots, nothing else in the process) are pointed once at functions that
// answer from the read-ahead of the connection whose libssh call runs on
// the calling thread, and pass every other call to the kernel unchanged.
// The bytes libssh sees, and their order, are the same; only the number of
// system calls changes.
namespace skarn::proxy::ssh {

class ReadAhead {
 public:
  // For the socket libssh reads (its own descriptor). Installs the
  // redirection on first use; without it (an unknown libssh build) the
  // read-ahead stays empty and libssh reads the kernel as before.
  explicit ReadAhead(int fd);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // Bytes read from the kernel that libssh has not taken yet: while there
  // are some, a wait for the socket would wait for bytes already here.
  std::size_t held() const { return end_ - begin_; }

  // libssh's reads on this thread come from this read-ahead while it lives.
  // Scopes do not nest.
  class Scope {
   public:
    explicit Scope(ReadAhead& ahead);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();
  };

  // What libssh's recv(2) on the socket answers: bytes held first, else one
  // read of the kernel into the read-ahead; errors and the end as recv's.
  long receive(void* into, std::size_t size);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::unique_ptr<char[]> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// True when libssh's reads go through ReadAhead (for tests).
bool read_ahead_installed();

}  // namespace skarn::proxy::ssh
