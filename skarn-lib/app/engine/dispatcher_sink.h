#pragma once

#include "skarn-lib/app/dispatcher/dispatcher.h"
#include "skarn-lib/proxy/inbound/session_sink.h"

namespace skarn::app::engine {

// The listeners' session sink over the engine's dispatcher.
proxy::inbound::SessionSinkPtr make_dispatcher_sink(dispatcher::DispatcherPtr dispatcher);

}  // namespace skarn::app::engine
