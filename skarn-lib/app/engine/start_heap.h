#pragma once

#include <cstddef>

namespace skarn::app::engine {

// The allocator set up for one engine start on the calling thread, from
// reading the profile until the listeners are up. A large profile's start
// touches tens of megabytes of fresh heap, and on a virtual machine each
// first touch of a page is a fault that costs far more than writing the
// page: a 10k-proxy profile took some 27,000 of them. So the heap the start
// is expected to need is made resident up front in a few calls, and free
// memory stays with the allocator while the start runs (the freed profile
// tree becomes the components); growth past that comes in large steps.
// The end of the start gives the allocator its usual settings back; what
// the start left free is returned to the system afterwards
// (post_return_free_heap_if_held). Movable, not copyable; starts that
// overlap share the settings until the last one ends. A no-op without
// glibc.
class StartHeap {
 public:
  StartHeap() = default;
  // `expected` bytes of heap made resident now, at most kMaxPrepared.
  explicit StartHeap(std::size_t expected);
  StartHeap(StartHeap&& other) noexcept;
  StartHeap& operator=(StartHeap&& other) noexcept;
  StartHeap(const StartHeap&) = delete;
  StartHeap& operator=(const StartHeap&) = delete;
  ~StartHeap();

  // Gives the settings back now rather than at destruction.
  void end();
  bool active() const { return active_; }
  // What was made resident, in bytes (0 when the system refused).
  std::size_t prepared() const { return prepared_; }

  // A profile's start needs about this many bytes of heap per byte of its
  // text (its YAML tree, the converted sections, then the components built
  // from them); measured on generated 10k-proxy / 50k-rule profiles.
  static constexpr std::size_t kHeapPerProfileByte = 16;
  static constexpr std::size_t kMaxPrepared = std::size_t{256} << 20;
  // Smaller starts touch too little for this to pay.
  static constexpr std::size_t kMinPrepared = std::size_t{4} << 20;

 private:
  bool active_ = false;
  std::size_t prepared_ = 0;
};

// After a profile was read outside a start (a reload): the arenas of its
// reader threads give back what was freed in them since (a start's end
// does this itself). Nothing while a start runs.
void return_reader_arenas();

// For a start from a profile text of `profile_bytes` bytes; sets the
// running engine's allocator settings first (use_running_heap_settings).
StartHeap start_heap_for_profile(std::size_t profile_bytes);

// The allocator settings for a running engine, process-wide, kept by every
// start's end. glibc's own thresholds move only once a large block has been
// freed; until then each free at the top of a thread's heap handed its pages
// back, and the first busy connection of a run faulted in fresh pages for
// nearly every packet it carried (a third of its speed through the packet
// tunnel). Fixed thresholds instead: blocks up to 1 MB come from the arenas,
// and each arena keeps up to 4 MB free at its top. While a start runs its
// own settings hold, and these follow at its end.
void use_running_heap_settings();

}  // namespace skarn::app::engine
