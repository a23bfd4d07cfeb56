#pragma once

#include <cstdint>

// A process-wide count of the changes that alter what the controller shows
// of outbounds: a recorded latency test, a selection, a provider's new
// list. A view built at one count is current as long as the count stays.
namespace skarn::proxy {

std::uint64_t view_epoch();
void bump_view_epoch();

}  // namespace skarn::proxy
