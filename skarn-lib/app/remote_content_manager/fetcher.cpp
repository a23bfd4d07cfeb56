/*
 * Loads a provider's bytes through its vehicle, runs them through a parse callback and remembers
 * the digest and time of the content last accepted. load_initial does the first load;
 * start_update_loop and start_watch then spawn coroutines that call pull(), whose typed override
 * comes back through refresh. lock_ is held across awaits, so loads and refreshes run one at a
 * time, while state_mutex_ covers short accesses to hash_ and updated_at_ with no await inside.
 * Both coroutines race their waits against stop_ and end once it is cancelled.
 */
#include "skarn-lib/app/remote_content_manager/fetcher.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "skarn-lib/app/remote_content_manager/file_watcher.h"
#include "skarn-lib/common/io/temp_file.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::app::remote::detail {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::system_clock;

namespace {

// The modification time of a file, or the error of its status query.
Result<Clock::time_point> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SkarnError::io_errno(errno, path.string());
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

asio::awaitable<Result<Clock::time_point>> modification_time_async(fs::path path) {
  auto query = [path = std::move(path)] { return modification_time(path); };
  co_return co_await runtime::run_blocking(std::move(query));
}

}  // namespace

FetcherCore::FetcherCore(std::string name, std::chrono::seconds interval, ProviderVehiclePtr vehicle, bool flow_only)
    : name_(std::move(name)), interval_(interval), vehicle_(std::move(vehicle)), flow_only_(flow_only) {}

Clock::time_point FetcherCore::updated_at() const {
  std::lock_guard lock(state_mutex_);
  return updated_at_;
}

std::uint64_t FetcherCore::ignored_watch_batches() const { return ignored_watch_batches_->load(); }

void FetcherCore::accept(const utils::Md5Digest& hash, Clock::time_point at) {
  std::lock_guard lock(state_mutex_);
  hash_ = hash;
  updated_at_ = at;
}

asio::awaitable<Result<std::string>> FetcherCore::read_local(bool& immediately) {
  const fs::path path = vehicle_->path();
  Result<Clock::time_point> mtime = co_await modification_time_async(path);
  // Without a modification time the vehicle's own read decides; immediately and updated_at_ then
  // keep their earlier values.
  if (!mtime.ok()) co_return co_await vehicle_->read();
  Result<std::string> content = co_await read_whole_file(path);
  if (!content.ok()) co_return std::move(content).error();
  {
    std::lock_guard lock(state_mutex_);
    updated_at_ = *mtime;
  }
  auto age = Clock::now() - *mtime;
  if (age < Clock::duration::zero()) age = Clock::duration::zero();
  // With an interval of 3600 s, a file changed two hours ago gives 7200 > 3600 and is due at once;
  // a file dated in the future counts as age zero.
  immediately = age > interval_;
  co_return content;
}

asio::awaitable<Result<bool>> FetcherCore::load_initial(const ParseFn& parse) {
  const ProviderVehicleType type = vehicle_->vehicle_type();
  if (flow_only_ && type != ProviderVehicleType::File) {
    co_return SkarnError::other(fmt::format(
        "remote provider `{}` ({}) is unavailable in flow-only mode; install a local File snapshot before "
        "starting the engine",
        name_, vehicle_type_name(type)));
  }
  runtime::AsyncMutex::Guard guard = co_await lock_.lock();
  bool immediately = false;
  if (type == ProviderVehicleType::File) {
    Result<std::string> content = co_await read_local(immediately);
    if (!content.ok()) co_return std::move(content).error();
    Result<void> parsed = parse(*content);
    if (!parsed.ok()) {
      // The file may have been replaced while it was read: one more try.
      Result<std::string> again = co_await vehicle_->read();
      // If the second read fails, the first parse error is reported; if it succeeds but does not
      // parse, the second one is.
      if (!again.ok()) co_return std::move(parsed).error();
      Result<void> reparsed = parse(*again);
      if (!reparsed.ok()) co_return std::move(reparsed).error();
      content = std::move(again);
    }
    std::lock_guard lock(state_mutex_);
    hash_ = utils::md5(*content);
    co_return immediately;
  }

  Result<std::string> content = co_await vehicle_->read();
  std::optional<SkarnError> failure;
  if (!content.ok()) {
    failure = content.error();
  } else if (Result<void> parsed = parse(*content); !parsed.ok()) {
    failure = std::move(parsed).error();
  }
  if (failure) {
    // The original failure is what the caller gets when the cached copy is no help either. The
    // false returned after a usable copy asks for no extra refresh; the update loop's first tick
    // fires at once anyway.
    Result<void> cached = co_await load_cached_copy(parse, *failure);
    if (!cached.ok()) co_return std::move(*failure);
    co_return false;
  }
  // The digest must be taken before the bytes are moved into keep_copy.
  accept(utils::md5(*content), Clock::now());
  co_await keep_copy(std::move(*content));
  co_return false;
}

asio::awaitable<Result<void>> FetcherCore::load_cached_copy(const ParseFn& parse, const SkarnError& cause) {
  const fs::path path = vehicle_->path();
  if (path.empty()) co_return SkarnError::other("no cached copy");
  Result<Clock::time_point> mtime = co_await modification_time_async(path);
  if (!mtime.ok()) co_return std::move(mtime).error();
  Result<std::string> content = co_await read_whole_file(path);
  if (!content.ok()) co_return std::move(content).error();
  Result<void> parsed = parse(*content);
  if (!parsed.ok()) co_return std::move(parsed).error();
  // The copy's own modification time is recorded, not the present, so updated_at() shows its real
  // age. With its digest stored, a later download of the same bytes counts as unchanged.
  accept(utils::md5(*content), *mtime);
  log::warn(kFetcherLog, "{} could not be fetched ({}); starting from its cached copy {}", name_, cause.display(),
            path.string());
  co_return Result<void>{};
}

asio::awaitable<void> FetcherCore::keep_copy(std::string bytes) {
  const fs::path path = vehicle_->path();
  if (vehicle_->vehicle_type() != ProviderVehicleType::Http || path.empty()) co_return;
  auto write = [path, bytes = std::move(bytes)] { return io::replace_file(path, bytes); };
  Result<void> written = co_await runtime::run_blocking(std::move(write));
  if (!written.ok()) {
    log::warn(kFetcherLog, "{} could not keep its copy at {}: {}", name_, path.string(), written.error().display());
  }
}

asio::awaitable<Result<bool>> FetcherCore::refresh(const ParseFn& parse) {
  runtime::AsyncMutex::Guard guard = co_await lock_.lock();
  Result<std::string> content = co_await vehicle_->read();
  if (!content.ok()) co_return std::move(content).error();
  // Parsing comes before any change of state, so a failed read or parse leaves hash_ and
  // updated_at_ alone. It also runs for unchanged bytes, because update_inner returns the value
  // either way.
  Result<void> parsed = parse(*content);
  if (!parsed.ok()) co_return std::move(parsed).error();
  const utils::Md5Digest hash = utils::md5(*content);
  bool same = false;
  {
    std::lock_guard lock(state_mutex_);
    same = hash == hash_;
    hash_ = hash;
    updated_at_ = Clock::now();
  }
  if (!same) co_await keep_copy(std::move(*content));
  co_return same;
}

// interval_ must not be zero here: the deadline would never move on and the loop would refresh
// without pause. Fetcher::initial starts it only for a nonzero interval.
void FetcherCore::start_update_loop(asio::any_io_executor executor, bool immediately) {
  // The lambda captures nothing and takes self as a parameter: parameters are kept in the
  // coroutine's frame, while captures would die with the lambda object when this function returns.
  auto loop = [](std::shared_ptr<FetcherCore> self, bool immediately) -> asio::awaitable<void> {
    const runtime::CancellationToken stop = self->stop_;
    if (immediately) {
      auto once = co_await (self->pull() || stop.cancelled());
      if (once.index() == 1) co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first deadline is the present, so the first tick fires at once. With an interval of 10 s
    // and a first refresh taking 25 s, the ticks for 10 and 20 follow directly, and if those are
    // quick the one for 30 is on time again.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      timer.expires_at(next);
      auto tick = co_await (timer.async_wait(asio::use_awaitable) || stop.cancelled());
      if (tick.index() == 1) co_return;
      // Ticks keep their period even when a refresh runs late: the missed
      // ones follow at once.
      next += self->interval_;
      auto pulled = co_await (self->pull() || stop.cancelled());
      if (pulled.index() == 1) co_return;
    }
  };
  asio::co_spawn(executor, loop(shared_from_this(), immediately), asio::detached);
}

Result<void> FetcherCore::start_watch(asio::any_io_executor executor) {
  // The watcher is created before the spawn, so a failure can be returned to the caller instead of
  // being lost in a detached task.
  SKARN_TRY(std::unique_ptr<FileWatcher> watcher,
            FileWatcher::create(executor, vehicle_->path(), ignored_watch_batches_));
  auto loop = [](std::shared_ptr<FetcherCore> self, std::unique_ptr<FileWatcher> watcher) -> asio::awaitable<void> {
    const runtime::CancellationToken stop = self->stop_;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      auto changed = co_await (watcher->next_change() || stop.cancelled());
      if (changed.index() == 1 || !std::get<0>(changed)) co_return;
      // A save is often several events (truncate, writes, close, rename):
      // let them arrive, then refresh once for all of them.
      pause.expires_after(std::chrono::milliseconds(50));
      auto paused = co_await (pause.async_wait(asio::use_awaitable) || stop.cancelled());
      if (paused.index() == 1) co_return;
      // Draining must come before the pull: events up to here are covered by the read that
      // follows, while a change during that read is left for the next round. A drain after the
      // pull could discard it.
      watcher->drain();
      auto pulled = co_await (self->pull() || stop.cancelled());
      if (pulled.index() == 1) co_return;
    }
  };
  asio::co_spawn(executor, loop(shared_from_this(), std::move(watcher)), asio::detached);
  return {};
}

}  // namespace skarn::app::remote::detail
