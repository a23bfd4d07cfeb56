#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Things handed from one owner to the next under keys that a hold keeps:
// while a key is held, an owner that lets go may park what it has there,
// and the next owner of the key takes it. Ending a hold closes (`Close`)
// what is parked under its keys and nothing took; a later hold on a key
// takes it over, with what is parked there. Every operation may be called
// from any thread; `Close` and the `make` of park run under the table's
// lock.
namespace skarn::runtime {

template <class Key, class Parked, class Close>
class HoldTable {
 public:
  // A hold on some keys for as long as it lives.
  class Hold {
   public:
    Hold() = default;
    Hold(HoldTable& table, const std::vector<Key>& keys) : table_(&table), id_(table.hold(keys)) {}
    Hold(Hold&& other) noexcept : table_(other.table_), id_(std::exchange(other.id_, 0)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Hold ended(std::move(*this));
        table_ = other.table_;
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (id_ != 0) table_->end(id_);
    }

   private:
    HoldTable* table_ = nullptr;
    std::uint64_t id_ = 0;  // 0: holds nothing
  };

  // Ends whatever hold is on `key`, closing what is parked there.
  void release(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    close(it->second);
    held_.erase(it);
  }

  // When `key` is held and nothing is parked there, parks what `make`
  // gives (an optional Parked; none: nothing to park) and says whether it did.
  template <class Make>
  bool park(const Key& key, Make&& make) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end() || it->second.parked) return false;
    it->second.parked = make();
    return it->second.parked.has_value();
  }

  // Ends the hold on `key` and gives what is parked there, which the caller
  // then owns; none when nothing is.
  std::optional<Parked> take(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) return std::nullopt;
    auto parked = std::move(it->second.parked);
    held_.erase(it);
    return parked;
  }

 private:
  struct Entry {
    std::uint64_t hold = 0;
    std::optional<Parked> parked;
  };

  std::uint64_t hold(const std::vector<Key>& keys) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_++;
    for (const auto& key : keys) held_[key].hold = id;
    return id;
  }

  void end(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.hold != id) {
        ++it;
        continue;
      }
      close(it->second);
      it = held_.erase(it);
    }
  }

  static void close(Entry& entry) {
    if (entry.parked) Close{}(*entry.parked);
    entry.parked.reset();
  }

  std::mutex mutex_;
  std::map<Key, Entry> held_;
  std::uint64_t next_ = 1;
};

}  // namespace skarn::runtime
