#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace corvane::transparent {

// Who opened a flow: the owning process, its executable and its cgroup v2
// path. A flow whose owner cannot be found has no pid and empty paths.
struct FlowSource {
  std::optional<pid_t> pid;
  std::string executablePath;
  std::string cgroupPath;  // "/user.slice/app.scope", "" when unknown
  std::string signingIdentifier;  // empty on Linux unless a test sets one

  bool operator==(const FlowSource&) const = default;
};

// What the provider does with a flow: leave it to the system, proxy it
// through the engine, or claim and close it. Raw values are the
// evaluation's disposition numbers; any value above 1 rejects.
enum class FlowDisposition : std::uint8_t { bypass = 0, proxy = 1, reject = 2 };

// One rule of the application policy: an executable (exact path) or a
// cgroup (the path and everything below it) and what its flows get.
struct AppRule {
  enum class Match : std::uint8_t { executable, cgroup };
  Match match = Match::executable;
  std::string path;
  FlowDisposition disposition = FlowDisposition::proxy;

  bool matches(const FlowSource& source) const;
  bool operator==(const AppRule&) const = default;
};

// One rule per line, "DISPOSITION MATCH PATH" ("bypass cgroup /corvane/direct",
// "reject exe /usr/bin/nc"); blank lines and lines starting with '#' are
// skipped. Fails with "invalidAppRule" naming the line.
kit::Result<std::vector<AppRule>> parse_app_rules(std::string_view text);

// The provider's own process: its flows always bypass, whatever the rules
// say, so that the engine's own connections never loop back into it.
class SelfIdentityGuard {
 public:
  SelfIdentityGuard();  // this process
  SelfIdentityGuard(pid_t pid, std::string executablePath) : pid_(pid), executable_(std::move(executablePath)) {}
  bool isSelf(const FlowSource& source) const;

 private:
  pid_t pid_;
  std::string executable_;
};

// The application a proxied flow came from, as the engine takes it.
struct FlowSourceApp {
  std::string signingIdentifier;
  std::string executablePath;
  // The "QSA1" record; none when both texts are empty or a text does not
  // fit the record (over 512 bytes, control characters).
  std::optional<kit::Bytes> record() const;
  bool operator==(const FlowSourceApp&) const = default;
};

struct IdentityEvaluation {
  std::uint8_t disposition = 1;
  FlowSource source;
  std::string matchedRule;  // the rule's text, empty for the default
};

// Own process: bypass. Otherwise the first matching rule; no match proxies.
IdentityEvaluation evaluate_identity(const FlowSource& source, const std::vector<AppRule>& rules,
                                     const SelfIdentityGuard& guard);
// The source application of an evaluation (none without an executable).
std::optional<FlowSourceApp> source_app(const IdentityEvaluation& evaluation);

}  // namespace corvane::transparent
