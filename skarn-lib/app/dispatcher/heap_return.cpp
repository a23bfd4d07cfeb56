#include "skarn-lib/app/dispatcher/heap_return.h"

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::app::dispatcher {

bool HeapReturnPolicy::observe(std::size_t live) {
  if (live > peak_) peak_ = live;
  if (peak_ - live < kMinEnded || live > peak_ / 2) return false;
  peak_ = live;
  return true;
}

void return_free_heap() {
#if defined(__GLIBC__)
  boost::asio::post(runtime::blocking_pool(), [] { ::malloc_trim(0); });
#endif
}

}  // namespace skarn::app::dispatcher
