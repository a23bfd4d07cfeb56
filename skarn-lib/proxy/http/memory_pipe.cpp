#include "skarn-lib/proxy/http/memory_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "skarn-lib/proxy/pipe_stream.h"

namespace skarn::proxy::http {

namespace {

// One direction: a non-blocking kernel pipe that holds `capacity` bytes
// where the process's pipe limits allow it (else what the kernel gave, at
// least a page). Empty descriptors when none could be made.
std::pair<int, int> make_direction(std::size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return {-1, -1};
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return {ends[0], ends[1]};
}

}  // namespace

std::pair<std::unique_ptr<PipeStream>, std::unique_ptr<PipeStream>> make_memory_pipe(
    const boost::asio::any_io_executor& executor, std::size_t capacity) {
  ignore_sigpipe_at_default();
  auto [a_read, a_write] = make_direction(capacity);
  auto [b_read, b_write] = make_direction(capacity);
  if (a_read < 0 || b_read < 0) {
    for (int fd : {a_read, a_write, b_read, b_write})
      if (fd >= 0) ::close(fd);
    return {};
  }
  using Descriptor = asio::posix::stream_descriptor;
  return {std::make_unique<PipeStream>(Descriptor(executor, b_read), Descriptor(executor, a_write)),
          std::make_unique<PipeStream>(Descriptor(executor, a_read), Descriptor(executor, b_write))};
}

}  // namespace skarn::proxy::http
