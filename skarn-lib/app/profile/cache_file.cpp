/*
 * Holds the saved state as tables in memory and copies it whole to one file. Loading fills the
 * tables or starts them empty; after that readers share `mutex_` and writers take it alone, while
 * disk work is done on a copy with that lock released. A change therefore reaches the file only
 * with the next flush, from the timer task or a direct call. Cancelling the task ends it without a
 * last flush, so whoever shuts down must call flush to keep the latest changes.
 */
#include "skarn-lib/app/profile/cache_file.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::app::profile {

namespace {

constexpr std::string_view kTarget = "skarn::app::profile";

Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SkarnError::io_errno(errno, path.string());
  std::error_code ec;
  // On Linux a directory opens for reading without error, so it is caught here; load then moves it
  // aside like an unreadable file.
  if (std::filesystem::is_directory(path, ec)) {
    return SkarnError::io(std::make_error_code(std::errc::is_a_directory), path.string() + ": Is a directory");
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return SkarnError::io_errno(EIO, path.string());
  return buffer.str();
}

// Renames an unusable cache out of the way; the name carries the time so an
// earlier one kept aside is never replaced.
void keep_aside(const std::filesystem::path& path) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::filesystem::path aside = path;
  aside += fmt::format(".corrupt-{}", seconds);
  // Files set aside within the same second share the stamp, so a counter follows it:
  // ".corrupt-100", then ".corrupt-100-1", ".corrupt-100-2". Each try starts again from `path`, so
  // suffixes do not pile up.
  for (int i = 1; std::filesystem::exists(aside) && i < 100; ++i) {
    aside = path;
    aside += fmt::format(".corrupt-{}-{}", seconds, i);
  }
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    log::error(kTarget, "failed to keep the unusable cache file aside as {}: {}", aside.string(),
               ec.message());
  } else {
    log::warn(kTarget, "unusable cache file kept as {}", aside.string());
  }
}

// The temporary name is fixed, so two writers for one path must not overlap; flush holds
// `flush_mutex_` around the call.
Result<void> write_atomically(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // O_TRUNC clears what an interrupted run left behind. Mode 0600 counts only when the file is
  // created, and the rename carries it over to the cache file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SkarnError::io_errno(errno, tmp.string());
  size_t done = 0;
  // write may take fewer bytes than asked: if 4096 of 10000 go out, the next call starts at byte
  // 4096 with 5904 left.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SkarnError::io_errno(err, tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SkarnError::io_errno(err, tmp.string());
  }
  // Comes after fsync, so the final name does not point at data still waiting to reach the disk;
  // the old file stays whole until this step replaces it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SkarnError::io_errno(err, path.string());
  }
  return {};
}

}  // namespace

std::shared_ptr<CacheFile> CacheFile::load(std::filesystem::path path, bool store) {
  Db db;
  if (store) {
    auto text = read_whole(path);
    if (!text) {
      log::warn(kTarget, "failed to read cache file: {}, initializing a new one", text.error().display());
      // A missing file lands here too; exists tells it from one that is there but unreadable, and
      // only the latter is moved aside.
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) keep_aside(path);
    } else {
      auto parsed = parse_db(*text);
      if (!parsed) {
        log::error(kTarget, "failed to parse cache file: {}, initializing a new one",
                   parsed.error().display());
        keep_aside(path);
      } else {
        db = std::move(*parsed);
      }
    }
  }
  // The constructor is private, which rules out make_shared; start_flush_task needs the object
  // owned by a shared_ptr.
  return std::shared_ptr<CacheFile>(new CacheFile(std::move(path), store, std::move(db)));
}

std::optional<std::string> CacheFile::get_selected(const std::string& group) const {
  // `store_` is fixed at construction, so it needs no lock. The other getters do not test it and
  // answer from memory even with storing off.
  if (!store_) return std::nullopt;
  std::shared_lock lock(mutex_);
  auto it = db_.selected.find(group);
  if (it == db_.selected.end()) return std::nullopt;
  return it->second;
}

void CacheFile::set_selected(const std::string& group, const std::string& member) {
  std::unique_lock lock(mutex_);
  db_.selected.insert_or_assign(group, member);
}

void CacheFile::remove_selected(const std::string& group) {
  std::unique_lock lock(mutex_);
  db_.selected.erase(group);
}

std::optional<std::string> CacheFile::get_fake_ip(const std::string& key) const {
  std::shared_lock lock(mutex_);
  if (auto it = db_.ip_to_host.find(key); it != db_.ip_to_host.end()) return it->second;
  if (auto it = db_.host_to_ip.find(key); it != db_.host_to_ip.end()) return it->second;
  return std::nullopt;
}

void CacheFile::insert_fake_ip(const std::string& ip, const std::string& host) {
  // One lock covers both directions, so no reader sees half of the pair; set_ip_to_host and
  // set_host_to_ip lock separately and give no such promise.
  std::unique_lock lock(mutex_);
  db_.ip_to_host.insert_or_assign(ip, host);
  db_.host_to_ip.insert_or_assign(host, ip);
}

void CacheFile::set_ip_to_host(const std::string& ip, const std::string& host) {
  std::unique_lock lock(mutex_);
  db_.ip_to_host.insert_or_assign(ip, host);
}

void CacheFile::set_host_to_ip(const std::string& host, const std::string& ip) {
  std::unique_lock lock(mutex_);
  db_.host_to_ip.insert_or_assign(host, ip);
}

// Erases each key on its own without checking that they belong together, so the caller must pass a
// matching pair; an absent key is no error.
void CacheFile::remove_fake_ip(const std::string& ip, const std::string& host) {
  std::unique_lock lock(mutex_);
  db_.ip_to_host.erase(ip);
  db_.host_to_ip.erase(host);
}

std::optional<config::yaml::Node> CacheFile::get_smart_stats(const std::string& group) const {
  std::shared_lock lock(mutex_);
  auto it = db_.smart_stats.find(group);
  if (it == db_.smart_stats.end()) return std::nullopt;
  return it->second;
}

void CacheFile::set_smart_stats(const std::string& group, config::yaml::Node stats) {
  std::unique_lock lock(mutex_);
  db_.smart_stats.insert_or_assign(group, std::move(stats));
}

std::optional<std::string> CacheFile::get_smart_policy_priority(const std::string& group) const {
  std::shared_lock lock(mutex_);
  auto it = db_.smart_policy_priority.find(group);
  if (it == db_.smart_policy_priority.end()) return std::nullopt;
  return it->second;
}

void CacheFile::set_smart_policy_priority(const std::string& group, std::string priority) {
  std::unique_lock lock(mutex_);
  db_.smart_policy_priority.insert_or_assign(group, std::move(priority));
}

Db CacheFile::snapshot() const {
  std::shared_lock lock(mutex_);
  return db_;
}

Result<void> CacheFile::flush() const {
  if (!store_) return {};
  // Taken before the snapshot, so a flush that waited here copies the newer state. The order is
  // `flush_mutex_`, then `mutex_` inside snapshot; setters take only the latter and do not wait
  // for the disk.
  std::lock_guard one_at_a_time(flush_mutex_);
  std::string bytes = write_db(snapshot());
  auto written = write_atomically(path_, bytes);
  if (!written) {
    // A full disk or a descriptor shortage fails every flush the same way
    // for as long as it lasts: once per cause and interval is enough.
    static log::RateLimit write_failures(std::chrono::minutes(1));
    // The text is both the message and the limiter's key. The limiter is static, so all caches in
    // the process share it; the error is returned even when its log line is held back.
    const std::string why = written.error().display();
    log::limited(write_failures, why, log::Level::Error, kTarget, "failed to write cache file: {}", why);
    return written;
  }
  log::trace(kTarget, "cache file flushed to {}", path_.string());
  return {};
}

void CacheFile::start_flush_task(asio::any_io_executor executor, runtime::CancellationToken token) {
  if (!store_) return;
  // The task keeps the cache alive until its token is cancelled.
  asio::co_spawn(
      executor,
      [self = shared_from_this(), token]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!token.is_cancelled()) {
          // Set anew each round, so the interval runs from the end of the last flush: one taking 3
          // s puts the next start 13 s after its own.
          timer.expires_after(kFlushInterval);
          // Whichever wait ends first cancels the other: index 0 is the timer, 1 the token.
          // as_tuple hands the timer's error back as a value instead of throwing.
          auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                   token.cancelled());
          if (outcome.index() == 1 || token.is_cancelled()) break;
          // flush logs its own failures and the next round tries again, so the result is dropped.
          // It blocks on the disk, hence run_blocking rather than a direct call on the executor.
          auto write = [&self] { (void)self->flush(); };
          co_await runtime::run_blocking(write);
        }
      },
      asio::detached);
}

}  // namespace skarn::app::profile
