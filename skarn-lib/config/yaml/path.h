#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skarn::config::yaml {

// Where a reader is in the tree ("proxies[3].port"), for error messages.
// A Path is a chain of stack frames: a child refers to its parent and to the
// key text, so it costs nothing until an error is built. Pass it down by
// const reference; never store it beyond the call that received it.
class Path {
 public:
  Path() = default;  // the document root

  Path key(std::string_view key) const { return Path(this, key, 0, Kind::Key); }
  Path index(size_t index) const { return Path(this, {}, index, Kind::Index); }

  bool is_root() const { return kind_ == Kind::Root; }
  // "" for the root, else e.g. "proxies[3].port" or "dns.nameserver[0]".
  std::string to_string() const;

 private:
  enum class Kind { Root, Key, Index };
  Path(const Path* parent, std::string_view key, size_t index, Kind kind)
      : parent_(parent), key_(key), index_(index), kind_(kind) {}

  const Path* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  Kind kind_ = Kind::Root;
};

}  // namespace skarn::config::yaml
