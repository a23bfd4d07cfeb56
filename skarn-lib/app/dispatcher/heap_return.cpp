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

std::size_t free_heap_bytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

bool return_free_heap_if_held(std::size_t at_least) {
#if defined(__GLIBC__)
  if (free_heap_bytes() < at_least) return false;
  ::malloc_trim(0);
  return true;
#else
  (void)at_least;
  return false;
#endif
}

void post_return_free_heap_if_held(std::size_t at_least) {
  boost::asio::post(runtime::blocking_pool(), [at_least] { (void)return_free_heap_if_held(at_least); });
}

}  // namespace skarn::app::dispatcher
