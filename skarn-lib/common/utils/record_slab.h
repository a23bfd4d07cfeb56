#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>

// Records of one size that live as long as their owner keeps them (Asio's
// reactor keeps one per socket ever open at once, reused, never freed),
// taken from pages of their own. On the heap, each came between the short-
// lived blocks of its connection and kept a page resident after the rest of
// the connection had gone: 10,000 sockets at once left some 40 MB behind.
// Here 10,000 take under 2 MB, next to each other. Records given back are
// reused; the pages stay mapped.
namespace skarn::utils {

class RecordSlab {
 public:
  // Records of `size` bytes aligned to a cache line, so that two records
  // used by different threads never share one.
  explicit RecordSlab(std::size_t size) : size_((size + kLine - 1) / kLine * kLine) {}
  RecordSlab(const RecordSlab&) = delete;
  RecordSlab& operator=(const RecordSlab&) = delete;

  // Storage for one record; throws std::bad_alloc when no page can be had,
  // as operator new would.
  void* take() {
    std::lock_guard lock(mutex_);
    if (free_) {
      Free* record = free_;
      free_ = record->next;
      return record;
    }
    // Room is measured as a distance: before the first chunk both ends are
    // null, and adding to a null pointer is undefined.
    if (static_cast<std::size_t>(end_ - next_) < size_) {
      void* chunk = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (chunk == MAP_FAILED) throw std::bad_alloc();
      next_ = static_cast<std::byte*>(chunk);
      end_ = next_ + kChunk;
    }
    void* record = next_;
    next_ += size_;
    return record;
  }

  void give_back(void* record) {
    if (!record) return;
    std::lock_guard lock(mutex_);
    free_ = new (record) Free{free_};
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr std::size_t kLine = 64;
  // Pages become resident only as records are first written.
  static constexpr std::size_t kChunk = 1 << 20;

  const std::size_t size_;
  std::mutex mutex_;
  Free* free_ = nullptr;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

}  // namespace skarn::utils
