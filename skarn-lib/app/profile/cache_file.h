#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "skarn-lib/app/profile/db.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"

// The profile cache "cache.db": the in-memory Db, shared by everything that
// keeps state between runs (selector groups, the fake-IP file store, smart
// groups), written back whole by a background task and on orderly shutdown.
//
// The lock is held for table work only, never across a suspension, so the
// cache can be used from any thread.
namespace skarn::app::profile {

namespace asio = boost::asio;

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  static constexpr std::chrono::seconds kFlushInterval{10};

  // With `store` on, reads `path` into the Db: a missing file starts empty
  // (warning "failed to read cache file: ..., initializing a new one"); a
  // file that cannot be read or parsed is renamed aside with a
  // ".corrupt-<seconds>" suffix, so no stored state is silently overwritten,
  // and the cache starts empty. With `store` off the file is not touched.
  // Never fails.
  static std::shared_ptr<CacheFile> load(std::filesystem::path path, bool store);

  const std::filesystem::path& path() const { return path_; }
  bool store() const { return store_; }

  // The member stored for a selector group; none when storing is off.
  std::optional<std::string> get_selected(const std::string& group) const;
  void set_selected(const std::string& group, const std::string& member);
  void remove_selected(const std::string& group);

  // "ip_to_host"[key], else "host_to_ip"[key]: one call serves both ways.
  std::optional<std::string> get_fake_ip(const std::string& key) const;
  void insert_fake_ip(const std::string& ip, const std::string& host);
  // One direction each, as the fake-IP pool records them.
  void set_ip_to_host(const std::string& ip, const std::string& host);
  void set_host_to_ip(const std::string& host, const std::string& ip);
  void remove_fake_ip(const std::string& ip, const std::string& host);

  std::optional<config::yaml::Node> get_smart_stats(const std::string& group) const;
  void set_smart_stats(const std::string& group, config::yaml::Node stats);
  std::optional<std::string> get_smart_policy_priority(const std::string& group) const;
  void set_smart_policy_priority(const std::string& group, std::string priority);

  // A copy of the whole record.
  Db snapshot() const;

  // Writes the record to a temporary file beside `path` and renames it into
  // place, so a crash mid-write never leaves a torn cache. Logs "cache file
  // flushed to {}" (trace) or "failed to write cache file: {}" (error).
  // Blocking; does nothing when storing is off.
  Result<void> flush() const;

  // Flushes every kFlushInterval until `token` is cancelled. Only with store on.
  void start_flush_task(asio::any_io_executor executor, runtime::CancellationToken token);

 private:
  CacheFile(std::filesystem::path path, bool store, Db db)
      : path_(std::move(path)), store_(store), db_(std::move(db)) {}

  std::filesystem::path path_;
  bool store_;
  mutable std::shared_mutex mutex_;
  Db db_;
  // One flush at a time, so an older copy never renames over a newer one.
  mutable std::mutex flush_mutex_;
};

using CacheFilePtr = std::shared_ptr<CacheFile>;

}  // namespace skarn::app::profile
