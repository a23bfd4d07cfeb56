/*
 * Checks a path by its text alone and gives back its normal form, or an error with the key, the
 * reason and the path as given. Nothing is looked up on disk, so the file need not exist.
 */
#include "skarn-lib/config/internal/runtime_path.h"

#include <fmt/format.h>

#include <vector>

namespace skarn::config {

Result<std::string> checked_runtime_path(std::string_view key, std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return SkarnError::invalid_config(fmt::format("{}: {} ({})", key, why, path));
  };
  if (path.empty()) return refuse("path is empty");
  if (path.find('\0') != std::string_view::npos) return refuse("path holds a NUL byte");
  if (path.front() == '/') return refuse("path must be relative to the runtime directory");
  // Lexical normalisation: a ".." takes back the segment before it and may
  // never climb above the runtime directory itself.
  std::vector<std::string_view> segments;
  size_t start = 0;
  // For "dir/" the second round starts at 4, the size of the path, takes an empty segment that is
  // skipped, and leaves `start` at 5.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.empty()) return refuse("path must not leave the runtime directory");
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (auto segment : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  // Paths such as "./" and "a/.." pass the checks above but leave no segment.
  if (out.empty()) return refuse("path names no file");
  return out;
}

}  // namespace skarn::config
