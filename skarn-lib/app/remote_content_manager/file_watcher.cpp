/*
 * Turns inotify events on a directory into a yes or no about one file. create opens a non-blocking
 * descriptor and remembers the file's name; next_change waits until that descriptor is readable,
 * then read_queued empties the kernel queue and matches names. Because a whole batch is read at
 * once, several writes close together can end as one reported change.
 */
#include "skarn-lib/app/remote_content_manager/file_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace skarn::app::remote {

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF;
}

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(asio::any_io_executor executor, const fs::path& file,
                                                         std::shared_ptr<std::atomic<std::uint64_t>> ignored) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = file;
  std::optional<std::string> filter;
  // A path ending in a slash has no file name; the filter then stays empty and events for any
  // entry count.
  if (file.has_filename()) filter = file.filename().string();

  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return SkarnError::io_errno(errno, fmt::format("failed to create file watcher for {}", file.string()));
  }
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return SkarnError::io(std::error_code(err, std::generic_category()),
                          fmt::format("failed to watch directory {}: {}", dir.string(), std::strerror(err)));
  }
  asio::posix::stream_descriptor descriptor(executor, fd);
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(descriptor), std::move(filter), std::move(ignored)));
}

bool FileWatcher::read_queued(bool& failed) {
  failed = false;
  bool concerned = false;
  // Aligned for the cast below, and far larger than one event with the longest name, which read
  // would otherwise refuse.
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd_.native_handle(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN only means the queue is empty, the normal way out.
      if (errno != EAGAIN) failed = true;
      return concerned;
    }
    if (n == 0) return concerned;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in size: 16 bytes of header and a padded name of 16 make the next one start 32
      // bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
        // A lost queue may have held our file; the watch itself may be gone.
        concerned = true;
        continue;
      }
      // Events of the directory itself carry no name.
      if (!filter_ || event->len == 0 || std::string_view(event->name) == *filter_) concerned = true;
    }
  }
}

asio::awaitable<bool> FileWatcher::next_change() {
  for (;;) {
    auto [ec] = co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    bool failed = false;
    // A change found before a read error is still reported; the error is left for the next call.
    if (read_queued(failed)) co_return true;
    if (failed) co_return false;
    if (ignored_) ignored_->fetch_add(1);
  }
}

void FileWatcher::drain() {
  bool failed = false;
  read_queued(failed);
}

}  // namespace skarn::app::remote
