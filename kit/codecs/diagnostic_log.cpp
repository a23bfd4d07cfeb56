/*
 * Turns log events into single text lines, appends them to a file per process and reads such text
 * back into records. DiagnosticLog goes through the process's current center and the framework's
 * sink through the center it holds; write then checks the level, opens the file if needed, formats
 * the line and appends it. The file's descriptor, size and identity are guarded by the center's
 * mutex, the slot of the current center by another. parse undoes format, so the two must change
 * together.
 */
#include "kit/codecs/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "kit/core/app_log.h"

namespace kit {
namespace {

constexpr std::string_view kSeverityLetters = "EWID";

// `value` in `width` decimal digits at `at` (0 <= value < 10^width).
char* put_digits(char* at, unsigned value, int width) {
  // Fills from the last digit backwards, so short values get leading zeros: 7 in width 3 gives
  // 007, and the returned pointer stands just behind it.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

// Written for every line the provider records (the engine writes one per
// routed datagram): one buffer, no formatter for the time stamp's fields.
std::string DiagnosticLogLine::format(Date at, std::string_view process, std::uint8_t severity,
                                      std::string_view category, std::string_view message) {
  using namespace std::chrono;
  auto day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss hms{at - day};
  const int year = static_cast<int>(ymd.year());
  char stamp[40];
  std::size_t stamp_size = 0;
  if (year >= 0 && year <= 9999) {
    char* p = put_digits(stamp, static_cast<unsigned>(year), 4);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<unsigned>(hms.hours().count()), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned>(hms.minutes().count()), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned>(hms.seconds().count()), 2);
    *p++ = '.';
    p = put_digits(p, static_cast<unsigned>(hms.subseconds().count()), 3);
    *p++ = 'Z';
    stamp_size = static_cast<std::size_t>(p - stamp);
  } else {
    const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", year,
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                                static_cast<long>(hms.seconds().count()), static_cast<long>(hms.subseconds().count()));
    stamp_size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof stamp - 1);
  }
  std::string line;
  line.reserve(stamp_size + process.size() + category.size() + message.size() + 8);
  line.append(stamp, stamp_size);
  line += " [";
  line += process;
  line += "] ";
  line += kSeverityLetters[std::min<std::uint8_t>(severity, 3)];
  line += ' ';
  line += category;
  line += ": ";
  // A line break in the message would start a line the reader cannot parse.
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return line;
}

// Checks some separators at fixed places but not the digits. In the header's example the bracket
// is at 25, the process starts at 26 and close is 32, so rest begins at 34 with the severity
// letter.
std::optional<DiagnosticLogLine> DiagnosticLogLine::parse(std::string_view raw) {
  // "YYYY-MM-DDTHH:MM:SS.mmmZ" is 24 characters.
  if (raw.size() < 24 + 2 || raw[4] != '-' || raw[10] != 'T' || raw[23] != 'Z' || raw[24] != ' ' || raw[25] != '[')
    return std::nullopt;
  auto close = raw.find("] ", 26);
  if (close == std::string_view::npos || close == 26) return std::nullopt;
  auto rest = raw.substr(close + 2);
  if (rest.size() < 3 || rest[1] != ' ') return std::nullopt;
  auto severity = kSeverityLetters.find(rest[0]);
  if (severity == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(2);
  auto colon = rest.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  DiagnosticLogLine line;
  line.timestamp = std::string(raw.substr(0, 24));
  line.process = std::string(raw.substr(26, close - 26));
  line.severity = static_cast<std::uint8_t>(severity);
  line.category = std::string(rest.substr(0, colon));
  line.message = std::string(rest.substr(colon + 2));
  line.rawText = std::string(raw);
  return line;
}

std::vector<DiagnosticLogLine> RecentLogReader::lines(std::string_view text, std::string_view process) {
  std::vector<DiagnosticLogLine> out;
  std::size_t start = 0, number = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (raw.empty()) continue;
    if (auto line = DiagnosticLogLine::parse(raw)) {
      // Numbers count parsed lines from 0, so continuation lines and blank ones use none: the
      // second record of tunnel is tunnel:1.
      line->id = std::string(process) + ":" + std::to_string(number++);
      out.push_back(std::move(*line));
    } else if (!out.empty()) {
      out.back().message += "\n" + std::string(raw);
      out.back().rawText += "\n" + std::string(raw);
    }
  }
  return out;
}

std::vector<DiagnosticLogLine> RecentLogReader::merged(std::vector<DiagnosticLogLine> a, std::vector<DiagnosticLogLine> b) {
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  // Comparing the text gives time order because parsed stamps are 24 characters long with the
  // largest unit first. On equal stamps the lines of a stay before those of b.
  std::stable_sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.timestamp < y.timestamp; });
  return a;
}

DiagnosticLogCenter::DiagnosticLogCenter(AppGroupRoot root, std::string process, DiagnosticLogLevel level)
    : root_(std::move(root)), process_(std::move(process)), stored_(level) {}

DiagnosticLogLevel DiagnosticLogCenter::level() const {
  std::lock_guard lock(mutex_);
  return override_.value_or(stored_);
}

void DiagnosticLogCenter::applyLevelOverride(std::optional<DiagnosticLogLevel> level) {
  std::lock_guard lock(mutex_);
  override_ = level;
}

DiagnosticLogCenter::~DiagnosticLogCenter() { close_locked(); }

void DiagnosticLogCenter::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool DiagnosticLogCenter::still_at_path_locked(Date at) {
  using std::chrono::seconds;
  // Spares most lines a stat call. With a last check at 10.0 s, a line at 10.4 s passes without
  // one and a line at 11.0 s does not; the second comparison covers a clock set back by a second
  // or more.
  if (at - checked_ < seconds(1) && checked_ - at < seconds(1)) return true;
  checked_ = at;
  struct stat st{};
  // A renamed file keeps its inode, so comparing device and inode shows whether the path still
  // names the file behind fd_.
  return ::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
         static_cast<std::uint64_t>(st.st_ino) == inode_;
}

Result<void> DiagnosticLogCenter::open_locked(Date at) {
  if (fd_ >= 0) {
    if (still_at_path_locked(at)) return ok();
    close_locked();
  }
  KIT_TRY(auto path, root_.resolve("Logs/" + process_ + ".log"));
  ::mkdir(path.parent_path().c_str(), 0700);
  struct stat st{};
  // Size is tested only on opening, so rotation depends on write closing a full file first. The
  // rename replaces an earlier .1, which leaves one older part at most.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= kRotationBytes) {
    auto rotated = path;
    rotated += ".1";
    ::rename(path.c_str(), rotated.c_str());
  }
  // O_APPEND puts lines at the end even when another descriptor writes to the same file;
  // O_NOFOLLOW makes the open fail if the last path part is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error("ioFailed", "Could not open the diagnostic log.");
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) opened = {};
  fd_ = fd;
  path_ = std::move(path);
  device_ = static_cast<std::uint64_t>(opened.st_dev);
  inode_ = static_cast<std::uint64_t>(opened.st_ino);
  size_ = static_cast<std::uint64_t>(opened.st_size);
  checked_ = at;
  return ok();
}

Result<void> DiagnosticLogCenter::write(Date at, std::uint8_t severity, std::string_view category,
                                        std::string_view message) {
  // level() locks the same non-recursive mutex, so it must be read before the lock below; calling
  // it inside would deadlock.
  const auto current = level();
  if (current == DiagnosticLogLevel::off) return ok();
  if (current == DiagnosticLogLevel::standard && severity > 2) return ok();
  std::lock_guard lock(mutex_);
  KIT_TRY_VOID(open_locked(at));
  auto line = DiagnosticLogLine::format(at, process_, severity, category, message);
  line += '\n';
  auto n = ::write(fd_, line.data(), line.size());
  if (n > 0) size_ += static_cast<std::uint64_t>(n);
  // A failed write opens the file afresh next time (its folder may have
  // been removed); a full file is moved aside before the next line.
  if (n != static_cast<ssize_t>(line.size())) {
    close_locked();
    return make_error("ioFailed", "Could not write the diagnostic log.");
  }
  // The line that crosses the limit stays in this file; closing it lets the next open_locked
  // rename it, so a file can exceed kRotationBytes by part of one line.
  if (size_ >= kRotationBytes) close_locked();
  return ok();
}

Result<Bytes> DiagnosticLogCenter::recentLogData(std::size_t maximumBytes) const {
  // Held across both reads so that this center cannot rotate the file between them, which would
  // leave out the part just moved.
  std::lock_guard lock(mutex_);
  const std::string base = "Logs/" + process_ + ".log";
  KIT_TRY(auto older, root_.read_file(base + ".1"));
  KIT_TRY(auto current, root_.read_file(base));
  Bytes all = older.value_or(Bytes{});
  if (current) all.insert(all.end(), current->begin(), current->end());
  if (all.size() <= maximumBytes) return all;
  // With the six bytes of ab, cd and their breaks and a limit of 4, start is 2, inside the first
  // line: the break found there moves it to 3 and cd comes back. With a limit of 3 the cut already
  // stands behind a break and is kept.
  std::size_t start = all.size() - maximumBytes;
  // Start after the first line break at or after the cut, so no half line
  // comes back; a single line longer than the limit gives nothing.
  if (start > 0 && all[start - 1] != '\n') {
    auto it = std::find(all.begin() + static_cast<std::ptrdiff_t>(start), all.end(), '\n');
    start = it == all.end() ? all.size() : static_cast<std::size_t>(it - all.begin()) + 1;
  }
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
}

namespace {
std::mutex current_mutex;
std::shared_ptr<DiagnosticLogCenter>& current_slot() {
  static std::shared_ptr<DiagnosticLogCenter> slot;
  return slot;
}
}  // namespace

std::shared_ptr<DiagnosticLogCenter> DiagnosticLogCenter::current() {
  std::lock_guard lock(current_mutex);
  return current_slot();
}

void DiagnosticLogCenter::overrideCurrentLevel(std::optional<DiagnosticLogLevel> level) {
  if (auto center = current()) center->applyLevelOverride(level);
}

Result<Bytes> DiagnosticLogCenter::currentRecentLog(std::size_t maximumBytes) {
  auto center = current();
  if (!center) return Bytes{};
  return center->recentLogData(maximumBytes);
}

void DiagnosticLogCenter::set_current(std::shared_ptr<DiagnosticLogCenter> center) {
  std::lock_guard lock(current_mutex);
  current_slot() = std::move(center);
}

DiagnosticLogLevel DiagnosticLog::level() const {
  auto center = DiagnosticLogCenter::current();
  return center ? center->level() : DiagnosticLogLevel::off;
}

// text runs after the level check and outside the center's lock, so at level off it is not built.
// The result of write is dropped: a failed log line does not reach the caller.
void DiagnosticLog::aggregate(const std::function<std::string()>& text) const {
  auto center = DiagnosticLogCenter::current();
  if (!center || center->level() == DiagnosticLogLevel::off) return;
  (void)center->write(now_date(), 2, category_, text());
}

void DiagnosticLog::verbose(const std::function<std::string()>& text) const {
  auto center = DiagnosticLogCenter::current();
  if (!center || center->level() != DiagnosticLogLevel::verbose) return;
  (void)center->write(now_date(), 3, category_, text());
}


// The sink keeps its own share of the center, so a later set_current redirects DiagnosticLog but
// not the framework's lines. The slot gets its copy first because the second call moves the center
// away.
void install_provider_log(std::shared_ptr<DiagnosticLogCenter> center) {
  DiagnosticLogCenter::set_current(center);
  AppLog::set_sink(diagnostic_log_sink(std::move(center)));
}

LogSink diagnostic_log_sink(std::shared_ptr<DiagnosticLogCenter> center) {
  return [center](const LogRecord& r) {
    const auto category = std::string(category_name(r.category));
    const auto level = log_level_name(r.level);
    std::fprintf(stderr, "corvane[%s] %.*s: %s\n", category.c_str(), static_cast<int>(level.size()), level.data(),
                 r.message.c_str());
    // Levels other than error and warning become 2, so the center records them at standard as well
    // as verbose.
    const std::uint8_t severity = r.level == LogLevel::error ? 0 : r.level == LogLevel::warning ? 1 : 2;
    (void)center->write(now_date(), severity, category, r.message);
  };
}

}  // namespace kit
