#pragma once

#include <cstddef>

namespace skarn::app::dispatcher {

// When the heap a burst of connections used goes back to the system. The
// allocator keeps what ended connections leave behind for its own reuse, so
// without this the peak of a burst stays resident for as long as the engine
// runs. Fed the live connection count now and then (the statistics ticker
// does it each second): once at least kMinEnded connections have ended since
// the peak and at most half of the peak is still open, it answers true once
// and starts watching for the next peak from there. The connections still
// open then mostly end within the next ticks, too few of them to make a fall
// of their own: kSettleTicks later, unless the count has risen by kMinEnded
// since (a new burst, whose own fall answers), it answers true once more, so
// that the heap of the whole burst goes back, not only of its first part.
class HeapReturnPolicy {
 public:
  static constexpr std::size_t kMinEnded = 256;
  static constexpr std::size_t kSettleTicks = 2;

  bool observe(std::size_t live);

 private:
  std::size_t peak_ = 0;
  // Ticks left until the return that follows the last fall (0: none), and
  // the count at that fall.
  std::size_t settle_ = 0;
  std::size_t fell_to_ = 0;
};

// Hands the allocator's free memory back to the system, on the blocking
// pool (a big heap takes a while to walk); nothing where the allocator has
// no such call.
void return_free_heap();

// Bursts that the connection count does not show (controller clients, QUIC
// handshakes that never finish, datagrams) leave free heap behind as well.
// Every kPeriodTicks ticks the allocator's free bytes are looked at, off the
// loop, and handed back when there are at least kMinFreeBytes of them.
class IdleHeapCheck {
 public:
  static constexpr std::size_t kPeriodTicks = 10;
  static constexpr std::size_t kMinFreeBytes = 16 * 1024 * 1024;

  bool due() { return ++ticks_ % kPeriodTicks == 0; }

 private:
  std::size_t ticks_ = 0;
};

// The free bytes the allocator holds (0 where it does not tell).
std::size_t free_heap_bytes();
// Hands them back now when there are at least `at_least`; whether it did.
bool return_free_heap_if_held(std::size_t at_least);
// The same on the blocking pool.
void post_return_free_heap_if_held(std::size_t at_least = IdleHeapCheck::kMinFreeBytes);

}  // namespace skarn::app::dispatcher
