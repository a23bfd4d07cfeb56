/*
 * Registers the running program with a freedesktop desktop: a desktop entry, a MIME package for
 * its archive type, and the default handler for its URL scheme. forCurrentUser() works out the
 * paths from the environment, and install() compares the texts it wants with those on disk and
 * writes only what differs. When a system-wide entry already starts this executable, the per-user
 * copies are removed instead. The default handler is set in both cases, and the result tells
 * whether anything changed.
 */
#include "desktop/platform/desktop_entry.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace app {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as empty text, so callers compare contents
// without a separate existence check.
std::string read_file_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

kit::Result<void> write_file_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  // An error here is not checked, because opening the temporary file then fails and is reported
  // below.
  fs::create_directories(path.parent_path(), ec);
  // The text goes to a neighbour file first and is renamed over the target, so a reader sees the
  // old or the new content, not half of it. The process ID keeps two running copies from sharing
  // one temporary file.
  const auto temporary = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return kit::make_error("desktopEntryUnavailable", "Cannot write " + path.string() + ".");
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return kit::make_error("desktopEntryUnavailable", "Cannot write " + path.string() + ".");
  }
  return kit::ok();
}

fs::path env_path(const char* name, const char* fallbackUnderHome) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values all fall back. For example, XDG_DATA_HOME=data gives
  // .local/share under HOME.
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / fallbackUnderHome;
}

constexpr std::string_view kMimePackage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-corvane-archive\">\n"
    "    <comment>Corvane profile archive</comment>\n"
    "    <glob pattern=\"*.corvanearchive\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

}  // namespace

// Quotes one Exec argument. The path /opt/a b$c% becomes "/opt/a b\$c%%": the quotes hold the
// space, the backslash guards the dollar sign, and the doubled percent sign is not taken for a
// field code.
std::string desktop_exec_argument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Undoes desktop_exec_argument() for the first word of an Exec value, and also accepts an unquoted
// program. The value "/opt/a b/x%%" %u gives /opt/a b/x%, and a blank value gives an empty string.
std::string desktop_exec_program(std::string_view exec) {
  std::size_t i = exec.find_first_not_of(" \t");
  if (i == std::string_view::npos) return {};
  std::string program;
  if (exec[i] != '"') {
    for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) {
      if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
      program += exec[i];
    }
    return program;
  }
  for (++i; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"') return program;
    if (c == '\\' && i + 1 < exec.size()) {
      program += exec[++i];
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      program += exec[++i];
    } else {
      program += c;
    }
  }
  return {};  // no closing quote
}

DesktopEntry::DesktopEntry(fs::path dataHome, fs::path configHome, fs::path executable,
                           std::vector<fs::path> systemDataDirs)
    : dataHome_(std::move(dataHome)),
      configHome_(std::move(configHome)),
      executable_(std::move(executable)),
      systemDataDirs_(std::move(systemDataDirs)) {}

DesktopEntry DesktopEntry::forCurrentUser() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  // The desktop's own default when the variable is unset or empty.
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = dirs && *dirs ? dirs : "/usr/local/share/:/usr/share/";
  std::vector<fs::path> systemDirs;
  // Splits at colons and keeps absolute parts: /a:rel::/b yields /a and /b. The last part has no
  // colon after it, which ends the loop.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto part = rest.substr(0, colon);
    if (!part.empty() && part.front() == '/') systemDirs.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // If the link to the running binary cannot be read, the bare program name is used in place of a
  // full path.
  return DesktopEntry(env_path("XDG_DATA_HOME", ".local/share"), env_path("XDG_CONFIG_HOME", ".config"),
                      ec ? fs::path("corvane") : self, std::move(systemDirs));
}

bool DesktopEntry::installedSystemWide() const {
  for (const auto& dir : systemDataDirs_) {
    std::ifstream in(dir / "applications" / std::string(kEntryName));
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.front() == '[') {
        // Other groups, such as those for desktop actions, may have their own Exec lines, so only
        // the main group counts.
        inEntry = line == "[Desktop Entry]";
      } else if (inEntry && line.rfind("Exec=", 0) == 0) {
        if (fs::path(desktop_exec_program(std::string_view(line).substr(5))) == executable_) return true;
        // The first Exec line of the main group settles this directory; the search goes on with
        // the next one.
        break;
      }
    }
  }
  return false;
}

std::string DesktopEntry::entryText() const {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Corvane\n"
       << "Comment=Rule-based proxy and network tunnel\n"
       << "Exec=" << desktop_exec_argument(executable_.string()) << " %u\n"
       << "Icon=corvane\n"
       << "Terminal=false\n"
       << "Categories=Network;\n"
       << "MimeType=" << kSchemeType << ";" << kArchiveType << ";\n"
       << "StartupNotify=false\n"
       // One main window: the desktop offers no "New Window". The
       // standard key of a newer entry format is refused by the validator
       // of this platform's desktop-file-utils; the desktop's extension
       // key says the same and validates.
       << "X-GNOME-SingleWindow=true\n";
  return text.str();
}

std::string mime_apps_with_default(const std::string& text, std::string_view type, std::string_view entry) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string key = std::string(type) + "=";
  const std::string wanted = key + std::string(entry);
  std::size_t header = 0;
  while (header < lines.size() && lines[header] != "[Default Applications]") ++header;
  if (header == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.emplace_back("[Default Applications]");
    lines.push_back(wanted);
  } else {
    std::size_t i = header + 1;
    // The search stays within the group and stops at the next header. Testing for an empty line
    // first keeps front() off an empty string.
    for (; i < lines.size() && (lines[i].empty() || lines[i].front() != '['); ++i) {
      if (lines[i].rfind(key, 0) == 0) break;
    }
    if (i < lines.size() && lines[i].rfind(key, 0) == 0) {
      // The whole line is replaced, including any other entries listed for the type.
      lines[i] = wanted;
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header + 1), wanted);
    }
  }
  std::string out;
  // Each line gets a newline, so a file without a final one comes back changed even if its entry
  // was right. After that one write the text is stable.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

kit::Result<bool> DesktopEntry::install() const {
  bool wrote = false;
  const auto entry = entryText();
  if (installedSystemWide()) {
    // Only what this application wrote for itself goes; a user's own
    // entry or one for another copy stays.
    std::error_code ec;
    // The text is compared before remove() is called, and a missing file reads as empty and so
    // does not match.
    if (read_file_text(entryPath()) == entry && fs::remove(entryPath(), ec)) wrote = true;
    if (read_file_text(mimePackagePath()) == kMimePackage && fs::remove(mimePackagePath(), ec)) wrote = true;
  } else {
    if (read_file_text(entryPath()) != entry) {
      KIT_TRY_VOID(write_file_text(entryPath(), entry));
      wrote = true;
    }
    if (read_file_text(mimePackagePath()) != kMimePackage) {
      KIT_TRY_VOID(write_file_text(mimePackagePath(), std::string(kMimePackage)));
      wrote = true;
    }
  }
  const auto current = read_file_text(mimeAppsPath());
  const auto updated = mime_apps_with_default(current, kSchemeType, kEntryName);
  // A second run finds equal texts and writes nothing, so install() can be repeated at every
  // start.
  if (updated != current) {
    KIT_TRY_VOID(write_file_text(mimeAppsPath(), updated));
    wrote = true;
  }
  return wrote;
}

}  // namespace app
