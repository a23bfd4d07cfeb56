#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skarn::proxy::group {

// What the groups that order or filter their members by liveness read of
// the engine's URL-test records (and the one thing they write): each
// member's alive flag, its newest delay and its delay history, by name.
// The proxy manager implements it; tests use a plain table.
class MemberRecords {
 public:
  virtual ~MemberRecords() = default;
  // True for a name never tested.
  virtual bool alive(const std::string& name) const = 0;
  // The alive flag and the newest delay; (true, none) for a name never tested.
  virtual std::pair<bool, std::optional<std::chrono::nanoseconds>> last_delay(const std::string& name) const = 0;
  // The recorded delays, oldest first (a failed test is a zero); empty for a
  // name never tested.
  virtual std::vector<std::chrono::nanoseconds> delays(const std::string& name) const = 0;
  // Marks the member dead without adding to its history, as a failed
  // connection through it does.
  virtual void mark_dead(const std::string& name) = 0;
};

using MemberRecordsPtr = std::shared_ptr<MemberRecords>;

}  // namespace skarn::proxy::group
