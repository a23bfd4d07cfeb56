/*
 * Keeps one atomic counter whose acquire and release ordering shows readers of a bump the writes
 * made before it.
 */
#include "skarn-lib/proxy/view_epoch.h"

#include <atomic>

namespace skarn::proxy {

namespace {
std::atomic<std::uint64_t> epoch{0};
}  // namespace

std::uint64_t view_epoch() { return epoch.load(std::memory_order_acquire); }

void bump_view_epoch() { epoch.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace skarn::proxy
