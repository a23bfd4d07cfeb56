#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "skarn-lib/app/remote_content_manager/provider_vehicle.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/async_mutex.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/common/utils/digest.h"

namespace skarn::app::remote {

inline constexpr std::string_view kFetcherLog = "skarn::app::remote_content_manager::fetcher";

namespace detail {

// The part of a fetcher that does not depend on the parsed value: the
// vehicle, the digest of the last accepted bytes, the refresh lock, and the
// timer and file-watch tasks. The tasks hold the core, so it lives until
// they have seen the stop signal.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using ParseFn = std::function<Result<void>(std::string_view bytes)>;

  FetcherCore(std::string name, std::chrono::seconds interval, ProviderVehiclePtr vehicle, bool flow_only);
  virtual ~FetcherCore() = default;

  // The first load (parse feeds the typed side); true when a refresh is due
  // at once because the local file is older than the interval.
  asio::awaitable<Result<bool>> load_initial(const ParseFn& parse);
  // One refresh under the lock: true when the bytes equal the last ones.
  asio::awaitable<Result<bool>> refresh(const ParseFn& parse);
  void start_update_loop(asio::any_io_executor executor, bool immediately);
  Result<void> start_watch(asio::any_io_executor executor);
  // One refresh with its outcome logged and a change handed on.
  virtual asio::awaitable<void> pull() = 0;
  void stop() { stop_.cancel(); }

  const std::string& name() const { return name_; }
  const ProviderVehiclePtr& vehicle() const { return vehicle_; }
  std::chrono::system_clock::time_point updated_at() const;
  // Event batches the file watcher dropped as naming other files.
  std::uint64_t ignored_watch_batches() const;

 private:
  asio::awaitable<Result<std::string>> read_local(bool& immediately);
  // A download that cannot be read or parsed falls back on its kept copy.
  asio::awaitable<Result<void>> load_cached_copy(const ParseFn& parse, const SkarnError& cause);
  asio::awaitable<void> keep_copy(std::string bytes);
  void accept(const utils::Md5Digest& hash, std::chrono::system_clock::time_point at);

  const std::string name_;
  const std::chrono::seconds interval_;
  const ProviderVehiclePtr vehicle_;
  const bool flow_only_;
  runtime::AsyncMutex lock_;
  mutable std::mutex state_mutex_;
  utils::Md5Digest hash_{};
  std::chrono::system_clock::time_point updated_at_{};
  runtime::CancellationToken stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> ignored_watch_batches_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace detail

// Loads a provider's content through its vehicle, refreshes it on a timer
// and, for local files, on changes of the file, and hands every new parsed
// value to `on_update`. Unchanged content (same MD5 of the raw bytes) is
// dropped. A failed background refresh is logged and the previous content
// stays in force. A downloaded copy is kept at the vehicle's path and used
// when the address cannot be read at start. Dropping the fetcher stops its
// tasks.
template <typename T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::string_view bytes)>;
  using OnUpdate = std::function<asio::awaitable<void>(T)>;

  // Starts nothing; `interval` 0 means no timer refresh. In flow-only mode
  // only File vehicles are accepted, and nothing runs in the background.
  Fetcher(std::string name, std::chrono::seconds interval, ProviderVehiclePtr vehicle, Parser parser,
          OnUpdate on_update, bool flow_only)
      : shared_(std::make_shared<Shared>(std::move(name), interval, std::move(vehicle), std::move(parser),
                                         std::move(on_update), flow_only)),
        interval_(interval),
        flow_only_(flow_only) {}
  ~Fetcher() {
    if (shared_) shared_->stop();
  }
  Fetcher(Fetcher&&) noexcept = default;
  Fetcher& operator=(Fetcher&&) noexcept = default;

  // The first value, without calling `on_update`; starts the timer task.
  asio::awaitable<Result<T>> initial() {
    std::optional<T> value;
    detail::FetcherCore::ParseFn parse = [this, &value](std::string_view bytes) -> Result<void> {
      Result<T> parsed = shared_->parser(bytes);
      if (!parsed.ok()) return std::move(parsed).error();
      value.emplace(std::move(parsed).value());
      return {};
    };
    Result<bool> immediately = co_await shared_->load_initial(parse);
    if (!immediately.ok()) co_return std::move(immediately).error();
    if (!flow_only_ && interval_.count() != 0) {
      shared_->start_update_loop(co_await asio::this_coro::executor, *immediately);
    }
    co_return std::move(*value);
  }

  // One refresh: the value and whether its bytes were the same as before.
  asio::awaitable<Result<std::pair<T, bool>>> update_inner() { return shared_->update_inner(); }

  // Starts watching a File vehicle's file (not in flow-only mode).
  Result<void> watch(asio::any_io_executor executor) {
    if (flow_only_ || shared_->vehicle()->vehicle_type() != ProviderVehicleType::File) return {};
    return shared_->start_watch(std::move(executor));
  }

  const std::string& name() const { return shared_->name(); }
  ProviderVehicleType vehicle_type() const { return shared_->vehicle()->vehicle_type(); }
  const ProviderVehiclePtr& vehicle() const { return shared_->vehicle(); }
  std::chrono::system_clock::time_point updated_at() const { return shared_->updated_at(); }
  std::uint64_t ignored_watch_batches() const { return shared_->ignored_watch_batches(); }

 private:
  struct Shared final : detail::FetcherCore {
    Shared(std::string name, std::chrono::seconds interval, ProviderVehiclePtr vehicle, Parser parser_in,
           OnUpdate on_update_in, bool flow_only)
        : FetcherCore(std::move(name), interval, std::move(vehicle), flow_only),
          parser(std::move(parser_in)),
          on_update(std::move(on_update_in)) {}

    asio::awaitable<Result<std::pair<T, bool>>> update_inner() {
      std::optional<T> value;
      ParseFn parse = [this, &value](std::string_view bytes) -> Result<void> {
        Result<T> parsed = parser(bytes);
        if (!parsed.ok()) return std::move(parsed).error();
        value.emplace(std::move(parsed).value());
        return {};
      };
      Result<bool> same = co_await refresh(parse);
      if (!same.ok()) co_return std::move(same).error();
      co_return std::pair<T, bool>(std::move(*value), *same);
    }

    asio::awaitable<void> pull() override {
      Result<std::pair<T, bool>> refreshed = co_await update_inner();
      if (!refreshed.ok()) {
        log::warn(kFetcherLog, "{} update failed: {}", name(), refreshed.error().display());
        co_return;
      }
      if (refreshed->second) {
        log::trace(kFetcherLog, "fetcher {} no update", name());
        co_return;
      }
      if (!on_update) co_return;
      log::info(kFetcherLog, "fetcher {} updated", name());
      co_await on_update(std::move(refreshed->first));
    }

    Parser parser;
    OnUpdate on_update;
  };

  std::shared_ptr<Shared> shared_;
  std::chrono::seconds interval_;
  bool flow_only_;
};

}  // namespace skarn::app::remote
