#include "skarn-lib/app/dispatcher/relay_buffers.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

namespace skarn::app::dispatcher {

namespace {

// A relay's default buffer size; the dispatcher's too.
constexpr std::size_t kPooledBufferSize = 65536;
// Enough for the relays of one thread that move bytes at the same moment;
// more are allocated and freed around their lease.
constexpr std::size_t kPoolCapacity = 16;

struct RelayPools {
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::vector<std::pair<int, int>> pipes;

  ~RelayPools() {
    for (auto [r, w] : pipes) {
      ::close(r);
      ::close(w);
    }
  }
};

RelayPools& relay_pools() {
  thread_local RelayPools pools;
  return pools;
}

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
    std::tie(lease.read_, lease.write_) = pool.back();
    pool.pop_back();
    return lease;
  }
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return lease;
  lease.read_ = ends[0];
  lease.write_ = ends[1];
  return lease;
}

RelayPipe::~RelayPipe() {
  if (read_ < 0) return;
  auto& pool = relay_pools().pipes;
  if (held_ == 0 && pool.size() < kPoolCapacity) {
    pool.emplace_back(read_, write_);
    return;
  }
  ::close(read_);
  ::close(write_);
}

std::size_t pooled_relay_buffers() { return relay_pools().buffers.size(); }
std::size_t pooled_relay_pipes() { return relay_pools().pipes.size(); }

}  // namespace skarn::app::dispatcher
