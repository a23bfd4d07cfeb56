/*
 * Finds programs under the lock, compiles a missing one without it, then locks again to store the
 * result. A slot outlives its dropped program, which is how a returning source is recognised.
 * Slots are not erased, so the key pointers in recent_ stay valid.
 */
#include "skarn-lib/config/rules/regex_program_cache.h"

namespace skarn::config {

RegexProgramCache& RegexProgramCache::shared() {
  static RegexProgramCache* cache = new RegexProgramCache();  // outlives every rule
  return *cache;
}

const re2::RE2::Options& RegexProgramCache::options() {
  static const re2::RE2::Options kOptions = [] {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
  }();
  return kOptions;
}

std::shared_ptr<const re2::RE2> RegexProgramCache::get(std::string_view source) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = slots_.find(source); found != slots_.end() && found->second.program) {
      Slot& slot = found->second;
      // A kept slot has no node in recent_, so its iterator must not be used.
      if (!slot.kept) recent_.splice(recent_.begin(), recent_, slot.recent);
      return slot.program;
    }
  }
  auto program = std::make_shared<const re2::RE2>(re2::StringPiece(source.data(), source.size()), options());
  if (!program->ok()) return nullptr;

  std::lock_guard lock(mutex_);
  auto [at, fresh] = slots_.try_emplace(std::string(source));
  Slot& slot = at->second;
  if (slot.program) return slot.program;  // another thread was first
  slot.program = std::move(program);
  ++held_;
  ++compiled_;
  // With capacity 2, a, b, c drops a; asking for a again finds its empty slot and keeps it outside
  // recent_.
  if (!fresh) {
    slot.kept = true;
    return slot.program;
  }
  recent_.push_front(&at->first);
  slot.recent = recent_.begin();
  while (recent_.size() > capacity_) {
    Slot& oldest = slots_.find(*recent_.back())->second;
    // Callers still holding the program keep it alive.
    oldest.program.reset();
    --held_;
    recent_.pop_back();
  }
  return slot.program;
}

std::size_t RegexProgramCache::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t RegexProgramCache::compiled() const {
  std::lock_guard lock(mutex_);
  return compiled_;
}

}  // namespace skarn::config
