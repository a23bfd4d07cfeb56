#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <re2/re2.h>

namespace skarn::config {

// Compiled programs of rule expressions that keep none of their own
// (RuleRegex), one per distinct source, shared by every rule and thread.
// At most `capacity` of them are held, the least recently used going
// first; a program needed again after it went is kept from then on, so a
// text that passes the literals of many expressions again and again
// compiles each of them at most twice, and the cache never holds more
// programs than there are expressions. Safe from any thread; compiling
// happens outside the lock.
class RegexProgramCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit RegexProgramCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  // The process's cache.
  static RegexProgramCache& shared();
  // The options every rule expression is compiled with.
  static const re2::RE2::Options& options();

  // The program for `source`; null if it does not compile.
  std::shared_ptr<const re2::RE2> get(std::string_view source);

  // Programs held now, and how many times any was compiled.
  std::size_t held() const;
  std::uint64_t compiled() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Slot {
    std::shared_ptr<const re2::RE2> program;
    bool kept = false;                        // needed again after it went
    std::list<const std::string*>::iterator recent;  // valid while held and not kept
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots_;
  std::list<const std::string*> recent_;  // held, not kept; most recent first
  std::size_t held_ = 0;
  std::uint64_t compiled_ = 0;
};

}  // namespace skarn::config
