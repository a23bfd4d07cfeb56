/*
 * Finds geodata files under the runtime directory, tells whether they are there and reads them
 * whole, with read failures returned as errors.
 */
#include "skarn-lib/app/geodata/geodata_paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "skarn-lib/config/internal/runtime_path.h"

namespace skarn::geodata {

namespace fs = std::filesystem;

bool wants_forced_download(std::string_view address) { return address.find("force=true") != std::string_view::npos; }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

Result<std::vector<uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SkarnError::io_errno(errno, fmt::format("failed to read {}", path.string()));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return SkarnError::io_errno(errno, fmt::format("failed to read {}", path.string()));
  return bytes;
}

bool is_inside(const fs::path& dir, const fs::path& path) {
  fs::path base = fs::absolute(dir).lexically_normal();
  fs::path target = fs::absolute(path).lexically_normal();
  // Whole components are compared, not characters: with base /var/lib/skarn, the target
  // /var/lib/skarnish/x gives ../skarnish/x and is refused, and the directory itself gives a lone
  // dot. Symbolic links are not resolved.
  fs::path rel = target.lexically_relative(base);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return *first != ".." && *first != ".";
}

Result<fs::path> runtime_file(const fs::path& runtime_dir, std::string_view key, std::string_view name) {
  // The check has to come before the join, since operator/ drops runtime_dir when its right side
  // is absolute.
  SKARN_TRY(std::string relative, config::checked_runtime_path(key, name));
  return runtime_dir / relative;
}

}  // namespace skarn::geodata
