/*
 * Decides what happens to a flow from the process that opened it, and packs that process's
 * identity for the engine. The policy text is parsed into an ordered rule list, which
 * evaluate_identity() walks after it has asked the guard about the provider's own process. The
 * evaluation keeps the source, from which source_app() later takes the two texts that record()
 * encodes.
 */
#include "transparent-proxy/flow_identity.h"

#include <unistd.h>

#include <filesystem>

namespace corvane::transparent {
namespace {

const char* disposition_name(FlowDisposition d) {
  switch (d) {
    case FlowDisposition::bypass: return "bypass";
    case FlowDisposition::proxy: return "proxy";
    case FlowDisposition::reject: return "reject";
  }
  return "reject";
}

bool fits_record(const std::string& text) {
  if (text.size() > 512) return false;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they
  // would be negative and fail the control character test.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

bool AppRule::matches(const FlowSource& source) const {
  // An unknown executable matches no executable rule.
  if (match == Match::executable) return !source.executablePath.empty() && source.executablePath == path;
  const auto& c = source.cgroupPath;
  if (c.empty() || path.empty()) return false;
  // The root needs its own case: the boundary test below would look for a slash at index 1 and
  // miss "/user.slice".
  if (path == "/") return true;
  // The prefix must end at a path boundary: "/corvane/direct" covers itself and
  // "/corvane/direct/a" but not "/corvane/directory".
  return c.compare(0, path.size(), path) == 0 && (c.size() == path.size() || c[path.size()] == '/');
}

kit::Result<std::vector<AppRule>> parse_app_rules(std::string_view text) {
  std::vector<AppRule> rules;
  std::size_t number = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank and comment lines are skipped, so the number in an error is the line's
    // place in the text.
    ++number;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&] {
      return kit::make_error("invalidAppRule", "Application rule " + std::to_string(number) + " ('" +
                                                   std::string(line) + "') is not 'bypass|proxy|reject exe|cgroup PATH'.");
    };
    // Exactly one space separates the fields, since a second one would give an empty kind or a
    // path that does not start with '/'. The path is the rest of the line and may hold spaces
    // itself.
    auto first = line.find(' ');
    if (first == std::string_view::npos) return bad();
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return bad();
    auto what = line.substr(0, first);
    auto kind = line.substr(first + 1, second - first - 1);
    auto path = line.substr(second + 1);
    AppRule rule;
    if (what == "bypass") rule.disposition = FlowDisposition::bypass;
    else if (what == "proxy") rule.disposition = FlowDisposition::proxy;
    else if (what == "reject") rule.disposition = FlowDisposition::reject;
    else return bad();
    if (kind == "exe") rule.match = AppRule::Match::executable;
    else if (kind == "cgroup") rule.match = AppRule::Match::cgroup;
    else return bad();
    if (path.empty() || path.front() != '/') return bad();
    rule.path = std::string(path);
    // "/a/" is stored as "/a", because matches() looks for the slash after the path itself. "/" is
    // kept whole.
    if (rule.match == AppRule::Match::cgroup && rule.path.size() > 1 && rule.path.back() == '/') rule.path.pop_back();
    rules.push_back(std::move(rule));
  }
  return rules;
}

// The error_code form does not throw, so when the link cannot be read the path just stays empty.
SelfIdentityGuard::SelfIdentityGuard() : pid_(::getpid()) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) executable_ = exe.string();
}

bool SelfIdentityGuard::isSelf(const FlowSource& source) const {
  // A source without a pid is never taken for this process.
  if (source.pid && *source.pid == pid_) return true;
  return false;
}

std::optional<kit::Bytes> FlowSourceApp::record() const {
  if (signingIdentifier.empty() && executablePath.empty()) return std::nullopt;
  if (!fits_record(signingIdentifier) || !fits_record(executablePath)) return std::nullopt;
  // Each text follows the tag as a two-byte big-endian length and its bytes, the identifier first.
  // An empty identifier with "/usr/bin/nc" takes 4 + 2 + 0 + 2 + 11 = 19 bytes.
  kit::Bytes out = {'Q', 'S', 'A', '1'};
  for (const auto* text : {&signingIdentifier, &executablePath}) {
    out.push_back(static_cast<std::uint8_t>(text->size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text->size()));
    out.insert(out.end(), text->begin(), text->end());
  }
  return out;
}

IdentityEvaluation evaluate_identity(const FlowSource& source, const std::vector<AppRule>& rules,
                                     const SelfIdentityGuard& guard) {
  IdentityEvaluation e;
  e.source = source;
  if (guard.isSelf(source)) {
    e.disposition = static_cast<std::uint8_t>(FlowDisposition::bypass);
    e.matchedRule = "self";
    return e;
  }
  // The order of the rules matters: a narrow rule has to stand before a broader one that also
  // covers its flows.
  for (const auto& rule : rules) {
    if (!rule.matches(source)) continue;
    e.disposition = static_cast<std::uint8_t>(rule.disposition);
    e.matchedRule = std::string(disposition_name(rule.disposition)) +
                    (rule.match == AppRule::Match::executable ? " exe " : " cgroup ") + rule.path;
    return e;
  }
  e.disposition = static_cast<std::uint8_t>(FlowDisposition::proxy);
  return e;
}

std::optional<FlowSourceApp> source_app(const IdentityEvaluation& evaluation) {
  // Either text is enough; only a source with both empty gives none.
  if (evaluation.source.executablePath.empty() && evaluation.source.signingIdentifier.empty()) return std::nullopt;
  return FlowSourceApp{evaluation.source.signingIdentifier, evaluation.source.executablePath};
}

}  // namespace corvane::transparent
