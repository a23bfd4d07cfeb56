#include "skarn-lib/app/dispatcher/relay_buffers.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

#include "skarn-lib/common/utils/arena_tops.h"

namespace skarn::app::dispatcher {

namespace {

// A relay's default buffer size; the dispatcher's too.
constexpr std::size_t kPooledBufferSize = 65536;
// Enough for the relays of one thread that move bytes at the same moment;
// more are allocated and freed around their lease.
constexpr std::size_t kPoolCapacity = 16;

struct PooledPipe {
  int read;
  int write;
  std::size_t capacity;
};

struct RelayPools {
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::vector<PooledPipe> pipes;

  ~RelayPools() {
    for (const auto& p : pipes) {
      ::close(p.read);
      ::close(p.write);
    }
  }
};

// The capacity a new pipe gets: the wanted one where the limits allow it,
// else what the kernel gave (64 KiB, or less for a process over its soft
// limit of pipe pages).
std::size_t enlarge(int write_end) {
  const int granted = ::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(RelayPipe::kWantedCapacity));
  if (granted > 0) return static_cast<std::size_t>(granted);
  const int current = ::fcntl(write_end, F_GETPIPE_SZ);
  return current > 0 ? static_cast<std::size_t>(current) : 4096;
}

RelayPools& relay_pools() {
  thread_local RelayPools pools;
  return pools;
}

// When the heap goes back after a burst, each thread's idle buffers and
// pipes go with it (up to a megabyte of buffers and 32 descriptors a
// thread); the next relays lease new ones.
void drop_idle_relay_pool() {
  auto& pools = relay_pools();
  pools.buffers.clear();
  pools.buffers.shrink_to_fit();
  for (const auto& p : pools.pipes) {
    ::close(p.read);
    ::close(p.write);
  }
  pools.pipes.clear();
}

[[maybe_unused]] const bool relay_pool_release_registered = [] {
  utils::on_thread_heap_release(&drop_idle_relay_pool);
  return true;
}();

}  // namespace

RelayBuffer RelayBuffer::take(std::size_t size) {
  RelayBuffer lease;
  auto& pool = relay_pools().buffers;
  if (size == kPooledBufferSize && !pool.empty()) {
    lease.data_ = std::move(pool.back());
    pool.pop_back();
  } else {
    lease.data_.reset(new (std::nothrow) std::uint8_t[size]);
  }
  if (lease.data_) lease.size_ = size;
  return lease;
}

RelayBuffer::~RelayBuffer() {
  if (!data_ || size_ != kPooledBufferSize) return;
  auto& pool = relay_pools().buffers;
  if (pool.size() < kPoolCapacity) pool.push_back(std::move(data_));
}

RelayPipe RelayPipe::take() {
  RelayPipe lease;
  auto& pool = relay_pools().pipes;
  if (!pool.empty()) {
    const PooledPipe pooled = pool.back();
    pool.pop_back();
    lease.read_ = pooled.read;
    lease.write_ = pooled.write;
    lease.capacity_ = pooled.capacity;
    return lease;
  }
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return lease;
  lease.read_ = ends[0];
  lease.write_ = ends[1];
  lease.capacity_ = enlarge(lease.write_);
  return lease;
}

RelayPipe::~RelayPipe() {
  if (read_ < 0) return;
  auto& pool = relay_pools().pipes;
  if (held_ == 0 && pool.size() < kPoolCapacity) {
    pool.push_back(PooledPipe{read_, write_, capacity_});
    return;
  }
  ::close(read_);
  ::close(write_);
}

std::size_t pooled_relay_buffers() { return relay_pools().buffers.size(); }
std::size_t pooled_relay_pipes() { return relay_pools().pipes.size(); }

}  // namespace skarn::app::dispatcher
