#pragma once

#include "skarn-lib/app/profile/cache_file.h"
#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::app::engine {

// A group seen through the host's control calls: a selection that succeeds
// is also recorded in the profile cache, so it is taken up again at the next
// start. Everything else is the group's own.
proxy::AnyOutboundHandler remember_selections(proxy::AnyOutboundHandler group, profile::CacheFilePtr cache);

}  // namespace skarn::app::engine
