#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "skarn-lib/app/engine/reload.h"
#include "skarn-lib/app/engine/start_components.h"
#include "skarn-lib/app/engine/start_heap.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/internal_config.h"

namespace skarn::app::engine {

struct EngineOptions {
  config::InternalConfig config;
  // The runtime directory: "cache.db", databases and provider files live here.
  std::filesystem::path working_dir = ".";
  std::optional<std::string> second_path;
  // The run's stop signal; the run never cancels it itself.
  runtime::CancellationToken shutdown;
  // A failed run prints "start error: {}" to standard error unless set.
  bool quiet = false;
  // Also end the run on SIGINT (the engine's own default).
  bool watch_sigint = true;
  // Tests build their own listeners.
  InboundBuilderFactory handlers;
  // Told about every component set that becomes current.
  ComponentsObserver observer;
  // The allocator's start settings, made where the profile was read; they
  // end once the listeners are up.
  StartHeap start_heap;
};

// One engine run on the calling coroutine's executor: builds the components,
// registers the control queue and the reload queue in SelectorControl,
// starts the control loop, the services and the reload task, and waits for
// the shutdown token (or SIGINT). Then it clears its registration, closes
// both queues, waits for the control loop and the reload task (which stops
// the listeners and flushes the cache) and finishes.
boost::asio::awaitable<Result<void>> run_engine(EngineOptions options);

}  // namespace skarn::app::engine
