#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/utils/brief_mutex.h"
#include "skarn-lib/common/utils/lru_map.h"

// Upstream answers kept for their time-to-live, so a repeated question is
// answered without network traffic. Keyed by the question, names without
// regard to letter case; bounded, least recently used entries go first.
// Safe for concurrent use.
namespace skarn::dns {

class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::uint32_t kMinTtl = 0;
  static constexpr std::uint32_t kMaxTtl = 86400;

  explicit AnswerCache(std::size_t capacity = kCapacity) : entries_(capacity) {}

  // Whether a response to `question` may be kept: not a TXT question for an
  // "_acme-challenge." name, not SERVFAIL or NXDOMAIN, and not an answer
  // whose addresses are all unspecified (0.0.0.0, ::).
  static bool cacheable(const wire::Question& question, const wire::Message& response);

  // The stored answer records while they are valid, every one's
  // time-to-live lowered by the whole seconds since it was stored (never
  // below 0). Only they are copied out: a hit costs no whole message.
  std::optional<std::vector<wire::Record>> lookup(const wire::Question& question, Clock::time_point now);
  // Keeps the response's answer records, every time-to-live clamped to
  // 0..86400; they live for the smallest time-to-live of all the response's
  // records. A response without any record is not kept. Replaces an older
  // entry. Checks nothing else: callers ask `cacheable` first.
  void store(const wire::Question& question, const wire::Message& response, Clock::time_point now);

  std::size_t size() const;

 private:
  struct Entry {
    // Shared with the lookups that copy it: they copy outside the lock,
    // which then only guards the map (threads reading one listener meet
    // here on every hit).
    std::shared_ptr<const std::vector<wire::Record>> answers;
    Clock::time_point stored;
    Clock::time_point valid_until;
  };
  static void write_key(const wire::Question& question, std::string& key);

  // Every hit takes it, on each thread that answers a listener.
  mutable utils::BriefMutex mutex_;
  utils::LruMap<std::string, Entry> entries_;
};

}  // namespace skarn::dns
