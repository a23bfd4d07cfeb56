#pragma once

#include <cstddef>

namespace skarn::app::dispatcher {

// When the heap a burst of connections used goes back to the system. The
// allocator keeps what ended connections leave behind for its own reuse, so
// without this the peak of a burst stays resident for as long as the engine
// runs. Fed the live connection count now and then (the statistics ticker
// does it each second): once at least kMinEnded connections have ended since
// the peak and at most half of the peak is still open, it answers true once
// and starts watching for the next peak from there.
class HeapReturnPolicy {
 public:
  static constexpr std::size_t kMinEnded = 256;

  bool observe(std::size_t live);

 private:
  std::size_t peak_ = 0;
};

// Hands the allocator's free memory back to the system, on the blocking
// pool (a big heap takes a while to walk); nothing where the allocator has
// no such call.
void return_free_heap();

}  // namespace skarn::app::dispatcher
