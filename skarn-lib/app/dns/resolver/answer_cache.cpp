/*
 * Keeps answer records under a binary key made from the question and serves them with reduced
 * times-to-live. `store` fixes an entry's expiry, and `lookup` compares against it and erases what
 * has run out, so a stale entry stays until it is asked for or evicted. Callers pass in the
 * current time, and the lock covers only work on the map.
 */
#include "skarn-lib/app/dns/resolver/answer_cache.h"

#include <algorithm>

#include "skarn-lib/common/utils/ascii.h"

namespace skarn::dns {

using wire::RecordType;

bool AnswerCache::cacheable(const wire::Question& question, const wire::Message& response) {
  if (question.type == RecordType::TXT) {
    const auto& labels = question.name.labels();
    if (!labels.empty() && utils::iequals_ascii(labels.front(), "_acme-challenge")) return false;
  }
  // Only the low four bits are compared, so any higher bits in the field do not hide a failure.
  const auto rcode = response.rcode & 0xf;
  if (rcode == std::uint16_t(wire::Rcode::ServFail) || rcode == std::uint16_t(wire::Rcode::NXDomain)) return false;
  const auto addresses = response.answer_addresses();
  // `all_of` is true for an empty list, so without the first test a response carrying no addresses
  // would be refused.
  if (!addresses.empty() &&
      std::all_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_unspecified(); })) {
    return false;
  }
  return true;
}

// The question's name in its wire form (each label after its length),
// lowered, then its type and class: built without any text, and into one
// buffer per thread for lookups.
void AnswerCache::write_key(const wire::Question& question, std::string& key) {
  // Lowering the length bytes too is harmless: they are at most 63, below 'A'.
  const std::string_view name = question.name.wire();
  // Sets the length exactly, so nothing of a longer earlier key remains in a reused buffer.
  key.resize(name.size());
  std::transform(name.begin(), name.end(), key.begin(), [](char c) { return utils::lower_ascii(c); });
  const auto type = static_cast<std::uint16_t>(question.type);
  // High byte first, always two bytes each: type 28 (AAAA) becomes 0x00 0x1c.
  key.push_back(static_cast<char>(type >> 8));
  key.push_back(static_cast<char>(type));
  key.push_back(static_cast<char>(question.klass >> 8));
  key.push_back(static_cast<char>(question.klass));
}

std::optional<std::vector<wire::Record>> AnswerCache::lookup(const wire::Question& question, Clock::time_point now) {
  thread_local std::string key;
  write_key(question, key);
  std::shared_ptr<const std::vector<wire::Record>> answers;
  Clock::time_point stored;
  {
    std::lock_guard lock(mutex_);
    auto* entry = entries_.get(key);
    if (!entry) return std::nullopt;
    if (now >= entry->valid_until) {
      entries_.erase(key);
      return std::nullopt;
    }
    // Taking a share keeps the records alive if another thread evicts the entry during the copy
    // below.
    answers = entry->answers;
    stored = entry->stored;
  }
  std::vector<wire::Record> out = *answers;
  // Rounds down: after 10.9 seconds a time-to-live of 300 becomes 290.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - stored).count();
  // A `now` earlier than the storing time counts as zero instead of wrapping to a huge unsigned
  // value.
  const auto lowered = static_cast<std::uint32_t>(std::max<std::int64_t>(elapsed, 0));
  for (auto& record : out) record.ttl = record.ttl > lowered ? record.ttl - lowered : 0;
  return out;
}

void AnswerCache::store(const wire::Question& question, const wire::Message& response, Clock::time_point now) {
  std::optional<std::uint32_t> lifetime;
  for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
    for (const auto& record : *section) {
      const auto ttl = std::clamp(record.ttl, kMinTtl, kMaxTtl);
      // Answers at 300 with an authority record at 30 expire together after 30 seconds.
      lifetime = lifetime ? std::min(*lifetime, ttl) : ttl;
    }
  }
  if (!lifetime || *lifetime == 0) return;
  auto answers = std::make_shared<std::vector<wire::Record>>(response.answers);
  for (auto& record : *answers) record.ttl = std::clamp(record.ttl, kMinTtl, kMaxTtl);
  Entry entry{std::move(answers), now, now + std::chrono::seconds(*lifetime)};
  std::string key;
  write_key(question, key);
  std::lock_guard lock(mutex_);
  entries_.insert(std::move(key), std::move(entry));
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace skarn::dns
