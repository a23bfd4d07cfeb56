/*
 * Decides which log lines pass and hands them to the console and the installed sinks. One
 * process-wide State holds the thresholds, the per-target overrides and the sinks. log() asks
 * enabled() first and then calls write(), which does no filtering itself. Changes to the state
 * take its mutex exclusively, while filtering and delivery share it. CaptureSink and ScopedCapture
 * build on the same calls to let tests inspect lines.
 */
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"

#include "skarn-lib/common/host_log_level.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>

namespace skarn::log {
namespace {

// An override for one target prefix; set_target_level() keeps prefixes unique.
struct TargetLevel {
  std::string prefix;
  Level level;
};

class ConsoleSink : public Sink {
 public:
  // spdlog registers the logger by name and throws on a duplicate, so a second ConsoleSink in the
  // process would fail.
  ConsoleSink() : logger_(spdlog::stderr_color_mt("skarn")) {
    logger_->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    // spdlog's own default would drop trace and debug lines; the filtering belongs to enabled().
    logger_->set_level(spdlog::level::trace);
  }
  void write(const Record& r) override {
    // The message is passed as an argument, so braces inside it aren't taken for placeholders.
    logger_->log(to_spdlog(r.level), "{}: {}", r.target, r.message);
  }

 private:
  static spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
      case Level::Trace: return spdlog::level::trace;
      case Level::Debug: return spdlog::level::debug;
      case Level::Info: return spdlog::level::info;
      case Level::Warn: return spdlog::level::warn;
      case Level::Error: return spdlog::level::err;
      case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
  }
  std::shared_ptr<spdlog::logger> logger_;
};

struct State {
  // The threshold in force. It is atomic so that level() can read it without the mutex; writers
  // still hold the mutex to keep it in step with `floor`.
  std::atomic<int> threshold{static_cast<int>(Level::Info)};
  // Lowest threshold over the global one and every target override; lets
  // enabled() answer without a lock for most lines.
  std::atomic<int> floor{static_cast<int>(Level::Info)};
  std::shared_mutex mutex;
  std::vector<TargetLevel> targets;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::shared_ptr<Sink> console;
  bool console_on = true;
  // What the profiles asked for, and the embedding host's level over it.
  int requested = static_cast<int>(Level::Info);
  // Empty while the host has made no choice.
  std::optional<int> host;

  State() : console(std::make_shared<ConsoleSink>()) {}

  // Must run under the exclusive lock after a change to the threshold or the overrides. With a
  // threshold of Info (2) and one target at Debug (1) the floor is 1; a target at Error (4) would
  // leave it at 2.
  void recompute_floor() {
    int f = threshold.load();
    for (const auto& t : targets) f = std::min(f, static_cast<int>(t.level));
    floor.store(f);
  }
};

// Built on first use; the language makes that initialisation thread-safe.
State& state() {
  static State* s = new State();  // never destroyed: logging from static destructors stays safe
  return *s;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  if (text == "trace") return Level::Trace;
  if (text == "debug") return Level::Debug;
  if (text == "info") return Level::Info;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  if (text == "off") return Level::Off;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  return "info";
}

void set_level(Level level) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.requested = static_cast<int>(level);
  // While a host level is set, the request is just remembered. With host Warn, set_level(Debug)
  // leaves the threshold at Warn; clearing the host level then brings Debug into force.
  s.threshold.store(s.host.value_or(s.requested));
  s.recompute_floor();
}

void set_host_level(std::optional<Level> level) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.host = level ? std::optional<int>(static_cast<int>(*level)) : std::nullopt;
  s.threshold.store(s.host.value_or(s.requested));
  s.recompute_floor();
}

std::optional<Level> host_level() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.host ? std::optional<Level>(static_cast<Level>(*s.host)) : std::nullopt;
}

// The level in force, which is the host's when one is set and not necessarily the last one passed
// to set_level().
Level level() { return static_cast<Level>(state().threshold.load()); }

void set_target_level(std::string_view prefix, Level level) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  auto it = std::find_if(s.targets.begin(), s.targets.end(),
                         [&](const TargetLevel& t) { return t.prefix == prefix; });
  // Replacing an existing entry keeps one level per prefix, so enabled() never meets two rivals of
  // equal text.
  if (it != s.targets.end()) {
    it->level = level;
  } else {
    s.targets.push_back({std::string(prefix), level});
  }
  s.recompute_floor();
}

void clear_target_levels() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.targets.clear();
  s.recompute_floor();
}

static bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // The prefix must end at a module boundary: "skarn::app" doesn't cover "skarn::apple".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

bool enabled(Level level, std::string_view target) {
  // Off is a threshold, not a severity. As the highest value it would otherwise pass each
  // comparison below, even with logging off.
  if (level == Level::Off) return false;
  auto& s = state();
  int l = static_cast<int>(level);
  // Below the floor no target can accept the line, so most refusals need no lock.
  if (l < s.floor.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  if (s.targets.empty()) return l >= s.threshold.load(std::memory_order_relaxed);
  size_t best = 0;
  int threshold = s.threshold.load();
  for (const auto& t : s.targets) {
    // The longest covering prefix wins whatever the insertion order. With "skarn" at Warn and
    // "skarn::app" at Debug, an info line from "skarn::app::x" is judged by the second (length 10
    // over 5) and passes, as 2 >= 1.
    if (covers(t.prefix, target) && t.prefix.size() >= best) {
      best = t.prefix.size();
      threshold = static_cast<int>(t.level);
    }
  }
  return l >= threshold;
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Drops each copy of a sink that was added more than once; an unknown sink changes nothing. The
  // exclusive lock waits for running writes, so the sink gets no line from write() after this
  // returns.
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), sink), s.sinks.end());
}

void set_console(bool on) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.console_on = on;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  // The record holds views into the caller's strings, valid during this call; a sink that keeps
  // lines must copy them.
  Record r{level, target, message};
  // The lock is shared, so sinks can be called from several threads at once and need their own
  // locking. A sink must not call back into functions that change the state, since they would wait
  // for this lock.
  std::shared_lock lock(s.mutex);
  if (s.console_on) s.console->write(r);
  for (const auto& sink : s.sinks) sink->write(r);
}

void CaptureSink::write(const Record& r) {
  std::lock_guard lock(mutex_);
  lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
}

std::vector<CapturedLine> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can walk it while other threads keep logging.
  return lines_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(l.message);
  return out;
}

bool CaptureSink::has(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const CapturedLine& l) { return l.message == message; });
}

// Takes no lock itself: find() locks the mutex, which isn't recursive.
bool CaptureSink::contains(std::string_view fragment) const { return find(fragment).has_value(); }

// Returns a copy of the earliest match. An empty fragment matches the first line, if there is one.
std::optional<CapturedLine> CaptureSink::find(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.message.find(fragment) != std::string::npos) return l;
  }
  return std::nullopt;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// The old level is read in the initialiser list, before set_level() changes it.
ScopedCapture::ScopedCapture(Level threshold)
    : sink_(std::make_shared<CaptureSink>()), previous_(level()) {
  forget_rate_limits();
  set_level(threshold);
  add_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
  remove_sink(sink_);
  // Nested captures must end in reverse order, since each restores the level it found at its
  // start.
  set_level(previous_);
}

}  // namespace skarn::log
