#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace skarn::config {

// A table from name to entry that remembers the order of insertion, for
// tables whose profile order is worth showing.
template <typename T>
class OrderedTable {
 public:
  bool contains(std::string_view name) const { return index_.count(std::string(name)) != 0; }
  // False (and nothing changes) when the name is taken.
  bool insert(std::string name, T value) {
    auto [it, inserted] = index_.emplace(name, entries_.size());
    if (!inserted) return false;
    entries_.emplace_back(std::move(name), std::move(value));
    return true;
  }
  const T* find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  T* find(std::string_view name) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  void reserve(size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }

 private:
  std::vector<std::pair<std::string, T>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace skarn::config
