/*
 * Builds a table of installed applications from desktop entry files and answers lookups by program
 * path from it. The first lookup triggers load(), which parses each entry, resolves its program to
 * a file and stores the application with path keys pointing at its index. presentation() sits on
 * top: it caches what makePresentation() assembles from the identity and the matching entry.
 * reload() only marks the table stale and empties that cache, so the next lookup does the reading.
 * Lookups therefore change shared state without locking, and callers must stay on one thread.
 */
#include "desktop/model/profiles/source_app_directory.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace app {
namespace {

std::string trimmed(std::string_view text) {
  // "\r" is in the set because lines are split at "\n" only, so a file with CRLF endings leaves
  // one at each line's end.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The program of an Exec value: its first argument, quotes removed.
std::string exec_program(std::string_view exec) {
  // For an empty or all-blank value find_first_not_of gives npos; min() turns that into the size,
  // so substr yields an empty view instead of throwing.
  exec = std::string_view(exec).substr(std::min(exec.size(), exec.find_first_not_of(' ')));
  if (exec.empty()) return {};
  if (exec.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < exec.size(); ++i) {
      // A backslash inside quotes keeps the next character literally, so "a\"b" gives a"b and the
      // escaped quote does not end the argument.
      if (exec[i] == '\\' && i + 1 < exec.size()) {
        out.push_back(exec[++i]);
      } else if (exec[i] == '"') {
        return out;
      } else {
        out.push_back(exec[i]);
      }
    }
    return {};  // unclosed quote: malformed
  }
  return std::string(exec.substr(0, exec.find(' ')));
}

// A program name as the desktop would run it: a path as it is, a bare name
// looked up on PATH.
std::optional<std::filesystem::path> resolve_program(const std::string& program) {
  // An empty name must stop here: exec_program returns one for a blank or malformed value.
  if (program.empty()) return std::nullopt;
  std::error_code error;
  if (program.find('/') != std::string::npos) {
    std::filesystem::path path(program);
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
  }
  const char* env = std::getenv("PATH");
  std::stringstream dirs(env && *env ? env : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty element, as in "/a::/b", is skipped; joined with the program it would give a path
    // relative to the working directory.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::string canonical_text(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  // canonical() fails when the file does not exist; the path is then only tidied as text
  // ("/a/../b" becomes "/b"), so a lookup still has a usable key.
  return error ? path.lexically_normal().string() : canonical.string();
}

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<DesktopEntryFields> parse_desktop_entry(const std::string& text) {
  std::istringstream in(text);
  DesktopEntryFields out;
  bool inEntry = false;
  bool sawEntry = false;
  std::string type;
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimmed(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      // Any other group header switches reading off again, so the Name of a "[Desktop Action new]"
      // group cannot replace the application's own.
      inEntry = t == "[Desktop Entry]";
      sawEntry = sawEntry || inEntry;
      continue;
    }
    if (!inEntry) continue;
    // Only the first "=" splits the line; a value such as "run --mode=x" keeps its own.
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(t).substr(0, eq));
    const std::string value = trimmed(std::string_view(t).substr(eq + 1));
    // Localised keys ("Name[de]") are left to the desktop's own language.
    if (key == "Name") out.name = value;
    else if (key == "Icon") out.icon = value;
    else if (key == "Exec") out.exec = value;
    else if (key == "TryExec") out.tryExec = value;
    else if (key == "Type") type = value;
    else if ((key == "NoDisplay" || key == "Hidden") && value == "true") out.hidden = true;
  }
  if (!sawEntry) return std::nullopt;
  // An entry without a Type line counts as hidden too, since type is then still empty.
  if (type != "Application") out.hidden = true;
  return out;
}

std::optional<SourceAppDirectory::Presentation::RuleKey> SourceAppDirectory::Presentation::ruleKey() const {
  if (!identity) return std::nullopt;
  using Kind = kit::SourceAppIdentity::Kind;
  switch (identity->kind) {
    case Kind::executable:
      if (!identity->executablePath) return std::nullopt;
      return RuleKey{std::nullopt, identity->executablePath};
    case Kind::application:
      // With a bundle path the key carries the path and whatever identifier there is; without one
      // the case falls through and the identifier alone must serve, or there is no key.
      if (identity->bundlePath) return RuleKey{identity->bundleIdentifier, identity->bundlePath};
      [[fallthrough]];
    case Kind::web:
    case Kind::systemDownloads:
      if (!identity->bundleIdentifier) return std::nullopt;
      return RuleKey{identity->bundleIdentifier, std::nullopt};
  }
  return std::nullopt;
}

SourceAppDirectory::SourceAppDirectory(std::vector<std::filesystem::path> dataDirs) : dataDirs_(std::move(dataDirs)) {}

std::vector<std::filesystem::path> SourceAppDirectory::userDataDirs() {
  std::vector<std::filesystem::path> out;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_DATA_HOME is ignored as if unset, and the folder under HOME is used.
  if (dataHome && *dataHome == '/') out.emplace_back(dataHome);
  else if (home && *home) out.push_back(std::filesystem::path(home) / ".local" / "share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
  return out;
}

SourceAppDirectory& SourceAppDirectory::shared() {
  // The environment is read once, when this is first reached; a later reload() rereads the entries
  // but keeps the same folders.
  static SourceAppDirectory directory(userDataDirs());
  return directory;
}

void SourceAppDirectory::reload() {
  loaded_ = false;
  // Destroys the cached values, so references handed out by presentation() end here.
  presentations_.clear();
}

void SourceAppDirectory::load() {
  if (loaded_) return;
  // Set before reading, so folders that are missing or unreadable are not tried again until
  // reload().
  loaded_ = true;
  // Both are cleared together because byProgram_ holds indexes into applications_.
  applications_.clear();
  byProgram_.clear();
  // An entry of an earlier folder hides the same file name in a later one.
  std::set<std::string> seen;
  for (const auto& dir : dataDirs_) {
    std::error_code error;
    const auto folder = dir / "applications";
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes it repeatable which entry wins when
    // several start the same program.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const std::string id = std::filesystem::relative(file, folder, error).string();
      // The id is recorded before the entry is parsed, so a user's hidden "browser.desktop" also
      // suppresses the system's. Subfolders count: "vendor/editor.desktop" and "editor.desktop"
      // are different ids.
      if (!seen.insert(id).second) continue;
      std::ifstream in(file, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.size() > 256 * 1024) continue;
      auto fields = parse_desktop_entry(text);
      if (!fields || fields->hidden || fields->name.empty()) continue;
      auto program = resolve_program(exec_program(fields->tryExec.empty() ? fields->exec : fields->tryExec));
      if (!program) program = resolve_program(exec_program(fields->exec));
      if (!program) continue;
      // The file a process of it runs: links followed, so a rule made from
      // the entry matches the app's connections.
      const std::string canonical = canonical_text(*program);
      applications_.push_back(DesktopApplication{fields->name, fields->icon, canonical});
      // emplace leaves an existing key alone, so the first entry loaded for a program keeps it.
      // The next line adds the path before links are followed, which lets either spelling be
      // found.
      byProgram_.emplace(canonical, applications_.size() - 1);
      byProgram_.emplace(program->lexically_normal().string(), applications_.size() - 1);
    }
  }
}

std::optional<DesktopApplication> SourceAppDirectory::applicationFor(const std::filesystem::path& executable) {
  load();
  // The path is tried as given first, then with its links followed.
  for (const std::string& key : {executable.lexically_normal().string(), canonical_text(executable)}) {
    auto found = byProgram_.find(key);
    if (found != byProgram_.end()) return applications_[found->second];
  }
  return std::nullopt;
}

std::vector<DesktopApplication> SourceAppDirectory::installedApplications() {
  load();
  // Sorting works on a copy, since reordering applications_ would make the indexes in byProgram_
  // point at the wrong entries.
  std::vector<DesktopApplication> out = applications_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

SourceAppDirectory::Presentation SourceAppDirectory::makePresentation(const std::string& signingIdentifier,
                                                           const std::string& executablePath) {
  Presentation out;
  out.identity = kit::SourceAppIdentity::make(signingIdentifier, executablePath);
  if (!out.identity) {
    out.displayName = "Unknown app";
    out.detail = "The system did not report which app opened this connection.";
    return out;
  }
  out.displayName = out.identity->fallbackName;
  if (!executablePath.empty()) {
    if (auto entry = applicationFor(executablePath)) {
      out.displayName = entry->name;
      out.icon = entry->icon;
    }
  }
  if (!signingIdentifier.empty()) out.detail = signingIdentifier;
  // The newline appears only between two parts: "org.example.App" and "/opt/app/run" give two
  // lines, a path alone gives one.
  if (!executablePath.empty()) out.detail += (out.detail.empty() ? "" : "\n") + executablePath;
  return out;
}

const SourceAppDirectory::Presentation& SourceAppDirectory::presentation(const std::string& signingIdentifier,
                                                              const std::string& executablePath) {
  const auto key = std::make_pair(signingIdentifier, executablePath);
  auto found = presentations_.find(key);
  if (found != presentations_.end()) return found->second;
  // Clearing invalidates references returned earlier, so callers should copy a presentation they
  // keep across calls.
  if (presentations_.size() >= kLimit) presentations_.clear();
  return presentations_.emplace(key, makePresentation(signingIdentifier, executablePath)).first->second;
}

}  // namespace app
