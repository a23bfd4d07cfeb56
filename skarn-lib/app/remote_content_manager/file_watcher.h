#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "skarn-lib/common/result.h"

namespace skarn::app::remote {

namespace asio = boost::asio;

// Watches the directory of one file (inotify) and reports changes of that
// file: written, created, removed or renamed into or out of place. Watching
// the directory rather than the file keeps working across editors and tools
// that replace the file by rename. Events for other entries of the
// directory are dropped. Runs on the loop: no thread of its own.
class FileWatcher {
 public:
  // Errors: "failed to create file watcher for {}: {}" (file, reason),
  // "failed to watch directory {}: {}" (directory, reason).
  // `ignored` counts event batches that named no watched file (seen by
  // tests); may be null.
  static Result<std::unique_ptr<FileWatcher>> create(asio::any_io_executor executor,
                                                     const std::filesystem::path& file,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> ignored = nullptr);

  // Completes at the next change of the file; false when the watcher can
  // no longer read events.
  asio::awaitable<bool> next_change();
  // Drops every event queued right now.
  void drain();

 private:
  FileWatcher(asio::posix::stream_descriptor fd, std::optional<std::string> filter,
              std::shared_ptr<std::atomic<std::uint64_t>> ignored)
      : fd_(std::move(fd)), filter_(std::move(filter)), ignored_(std::move(ignored)) {}
  // Reads what is queued; true when some event concerns the file. False
  // with `failed` set when reading is impossible.
  bool read_queued(bool& failed);

  asio::posix::stream_descriptor fd_;
  std::optional<std::string> filter_;
  std::shared_ptr<std::atomic<std::uint64_t>> ignored_;
};

}  // namespace skarn::app::remote
