#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "skarn-lib/app/engine/engine_control.h"
#include "skarn-lib/app/engine/runtime_components.h"
#include "skarn-lib/app/engine/start_components.h"
#include "skarn-lib/common/result.h"

namespace skarn::app::engine {

// Told about every component set that becomes current (the first included).
using ComponentsObserver = std::function<void(const RuntimeComponents&)>;

// The reload task: waits for configurations on `queue`; each one is loaded
// and built into a complete new component set, the running services are
// stopped (and their sockets released), and the new ones started; a TCP
// port both sets listen on never stops taking connections (its socket
// passes to the new listener, ListenerHold). A
// configuration that fails to load or build logs "failed to reload config:
// {}" and the running set keeps serving. When `token` is cancelled or the
// queue closes, the running set is stopped and the cache flushed.
boost::asio::awaitable<Result<void>> reload_config(std::filesystem::path working_dir,
                                                   RuntimeComponents current,
                                                   std::shared_ptr<ReloadQueue> queue,
                                                   runtime::CancellationToken token,
                                                   InboundBuilderFactory handlers,
                                                   ComponentsObserver observer);

}  // namespace skarn::app::engine
