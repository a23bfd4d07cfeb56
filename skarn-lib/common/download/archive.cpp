/*
 * Unpacks zip and gzipped tar archives from memory into a directory, cutting off a top folder that
 * the entries share. Each extraction reads the archive twice: the first pass collects the names,
 * from which the common root is worked out, and the second maps each name to a relative path and
 * writes it. The entry limit is applied in the first pass and the byte limit in the second. Links
 * and names that climb out are logged and skipped, while read, write and limit errors end the
 * extraction and remove the paths recorded as new.
 */
#include "skarn-lib/common/download/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "skarn-lib/common/log.h"

namespace skarn::dashboard {
namespace {

constexpr std::string_view kLog = "skarn::common::dashboard";
constexpr size_t kCopyBlock = 8192;

enum class Format { Zip, TarGz };

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_message(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Only the wanted format is switched on, so other archive types are not recognised. The reader
// works on the caller's bytes in place, so they must outlive the returned handle.
Result<ArchivePtr> open_archive(std::span<const uint8_t> bytes, Format format) {
  const char* open_failed = format == Format::Zip ? "zip open failed: {}" : "tgz open failed: {}";
  if (format == Format::TarGz && (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b)) {
    // Without this check libarchive would also accept a plain tar.
    return SkarnError::other(fmt::format(fmt::runtime(open_failed), "invalid gzip header"));
  }
  ArchivePtr a(archive_read_new());
  if (format == Format::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return SkarnError::other(fmt::format(fmt::runtime(open_failed), archive_message(a.get())));
  }
  return a;
}

// The entry's raw name; libarchive keeps it in whichever form it could decode.
std::string entry_name(archive_entry* entry) {
  // The first call gives null when the name cannot be converted to the current locale, so the
  // UTF-8 form is the fallback.
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  return {};
}

// A hard link can carry the type of a regular file, so it is told by its link target and not by
// its type.
bool is_link(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr;
}

// Keeps empty pieces: "a//b" gives a, an empty piece and b. The views point into text, which must
// stay alive.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Resolves "." and ".." lexically; none when the path climbs above its top.
std::optional<std::filesystem::path> contained_path(std::string_view relative) {
  // Works as a stack: a/../b leaves b, while a/../../b finds the stack empty at the second ".."
  // and gives none.
  std::vector<std::string_view> kept;
  for (std::string_view piece : split(relative, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::filesystem::path out;
  for (std::string_view piece : kept) out /= std::string(piece);
  return out;
}

// A zip name usable as a relative path: no NUL, no root or drive or network
// prefix in either slash style, and no ".." that climbs above the top.
bool zip_name_enclosed(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  // Depth follows the folder level: a/../b goes 1, 0, 1 and passes, while a/../../b reaches -1 and
  // is refused. Both slashes split here, whereas contained_path splits at '/' alone.
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (piece == "..") {
      if (--depth < 0) return false;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// What one extraction created, so that a failed one can take it back.
class CreatedPaths {
 public:
  // Callers add only paths that did not exist before, parents ahead of children, which is what
  // makes the reverse order right.
  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  // Newest first: a directory goes after what was created inside it.
  void remove_all() {
    // Errors go into ec and are dropped, so one path that cannot be removed does not stop the
    // rest.
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ec;
      std::filesystem::remove_all(*it, ec);
    }
    paths_.clear();
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

// Looks for missing directories before creating them, since afterwards new and old would look
// alike. With only out present, out/a/b collects out/a/b and then out/a, and the reversed loop
// records out/a first.
Result<void> create_dirs(const std::filesystem::path& dir, CreatedPaths& created) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return SkarnError::io(ec, fmt::format("failed to create directory {}: {}", dir.string(), ec.message()));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) created.add(*it);
  return {};
}

// Counts the bytes and entries one extraction unpacks against its limits.
class Budget {
 public:
  Budget(const ExtractLimits& limits, Format format) : limits_(limits), format_(format) {}

  Result<void> take_entry() {
    if (++entries_ > limits_.max_entries) {
      return too_large(fmt::format("more than {} entries", limits_.max_entries));
    }
    return {};
  }
  Result<void> take_bytes(size_t n) {
    // With a limit of 10000, a first block of 8192 passes and a second full one makes 16384 and is
    // refused. The sum runs over all entries, not per file.
    bytes_ += n;
    if (bytes_ > limits_.max_bytes) {
      return too_large(fmt::format("more than {} bytes unpacked", limits_.max_bytes));
    }
    return {};
  }

 private:
  SkarnError too_large(std::string what) const {
    return SkarnError::other(
        fmt::format("{} archive too large: {}", format_ == Format::Zip ? "zip" : "tgz", what));
  }

  const ExtractLimits& limits_;
  Format format_;
  size_t entries_ = 0;
  uint64_t bytes_ = 0;
};

// Copies the current entry's data into a fresh or truncated file. Never
// follows a link at the target itself.
Result<void> write_entry(archive* a, const std::filesystem::path& target, const char* entry_failed,
                         Budget& budget, CreatedPaths& created) {
  SKARN_TRY_VOID(create_dirs(target.parent_path(), created));
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing. Files that
  // were there before are not recorded, so a rollback does not delete them, though O_TRUNC has
  // emptied them.
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
  // O_NOFOLLOW makes the open fail if the target is a symbolic link. The mode is 0666 less the
  // umask; permissions stored in the archive are not applied.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return SkarnError::io_errno(errno, fmt::format("failed to create {}", target.string()));
  if (!existed) created.add(target);
  std::vector<char> block(kCopyBlock);
  // From here on errors are kept in result and leave by break, so that the descriptor is closed in
  // one place.
  Result<void> result;
  while (true) {
    la_ssize_t n = archive_read_data(a, block.data(), block.size());
    if (n < 0) {
      result = SkarnError::other(fmt::format(fmt::runtime(entry_failed), archive_message(a)));
      break;
    }
    if (n == 0) break;
    // Charged before the write, so bytes over the limit do not reach the disk.
    result = budget.take_bytes(static_cast<size_t>(n));
    if (!result.ok()) break;
    const char* p = block.data();
    // write may take fewer bytes than asked, so p and n move on by what was taken; an interrupted
    // call is repeated with the same values.
    while (n > 0) {
      ssize_t written = ::write(fd, p, static_cast<size_t>(n));
      if (written < 0) {
        if (errno == EINTR) continue;
        result = SkarnError::io_errno(errno, fmt::format("failed to write {}", target.string()));
        break;
      }
      p += written;
      n -= written;
    }
    if (!result.ok()) break;
  }
  ::close(fd);
  return result;
}

struct Entry {
  std::string name;
  bool directory = false;
};

// Reads the entry names of a whole pass; `entry_failed` names the error.
Result<std::vector<Entry>> list_entries(std::span<const uint8_t> bytes, Format format,
                                        const ExtractLimits& limits) {
  const char* entry_failed = format == Format::Zip ? "zip entry failed: {}" : "tgz entry failed: {}";
  SKARN_TRY(ArchivePtr a, open_archive(bytes, format));
  Budget budget(limits, format);
  std::vector<Entry> entries;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // An entry that came with a warning still has a usable header, so only codes below
    // ARCHIVE_WARN end the pass.
    if (rc < ARCHIVE_WARN) {
      return SkarnError::other(fmt::format(fmt::runtime(entry_failed), archive_message(a.get())));
    }
    SKARN_TRY_VOID(budget.take_entry());
    entries.push_back({entry_name(entry), archive_entry_filetype(entry) == AE_IFDIR});
  }
  return entries;
}

// The components of a tar path with "." and empty pieces dropped.
std::vector<std::string_view> tar_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view piece : split(path, '/')) {
    if (!piece.empty() && piece != ".") out.push_back(piece);
  }
  return out;
}

// Stricter than the zip check: any ".." is refused, so even a/../b is skipped.
bool tar_path_dangerous(std::string_view path) {
  if (!path.empty() && path[0] == '/') return true;
  for (std::string_view piece : split(path, '/')) {
    if (piece == "..") return true;
  }
  return false;
}

// Tests the first name's top folder against all names, slash included, so pkg/ does not match
// pkg2/x. If the first name is a plain file such as readme, readme/ fails on that very entry and
// nothing is stripped.
std::string zip_root(const std::vector<Entry>& entries) {
  if (entries.empty()) return {};
  std::string_view first = entries.front().name;
  std::string root(first.substr(0, first.find('/')));
  if (root.empty()) return {};
  root += '/';
  for (const Entry& e : entries) {
    if (e.name.compare(0, root.size(), root) != 0) return {};
  }
  return root;
}

std::string tar_root(const std::vector<Entry>& entries) {
  // Names that will be skipped as dangerous have no say in the root. pkg/a and ./pkg/b agree on
  // pkg/, while one name with another first component gives none.
  std::optional<std::string_view> common;
  for (const Entry& e : entries) {
    if (tar_path_dangerous(e.name)) continue;
    auto parts = tar_components(e.name);
    if (parts.empty()) continue;
    if (parts.size() == 1) return {};  // a top-level entry: nothing to strip
    if (!common) {
      common = parts.front();
    } else if (*common != parts.front()) {
      return {};
    }
  }
  return common ? std::string(*common) + "/" : std::string();
}

// Shared second pass: walks the archive again and writes what `relative_of`
// maps to a path, skipping links and entries that leave the destination.
template <typename RelativeOf>
Result<void> extract_entries(std::span<const uint8_t> bytes, const std::filesystem::path& destination,
                             Format format, RelativeOf relative_of, Budget& budget, CreatedPaths& created) {
  const char* entry_failed = format == Format::Zip ? "zip entry failed: {}" : "tgz entry failed: {}";
  const char* dangerous = format == Format::Zip ? "skipping potentially dangerous zip entry: {}"
                                                : "skipping potentially dangerous tgz entry: {}";
  SKARN_TRY(ArchivePtr a, open_archive(bytes, format));
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      return SkarnError::other(fmt::format(fmt::runtime(entry_failed), archive_message(a.get())));
    }
    std::string name = entry_name(entry);
    // Links are dropped before anything is written for them, so later entries cannot go through a
    // link that this archive made.
    if (is_link(entry)) {
      log::warn(kLog, fmt::runtime(dangerous), name);
      continue;
    }
    // nullopt: dangerous; empty path: the root itself, nothing to write.
    std::optional<std::string> relative = relative_of(name);
    std::optional<std::filesystem::path> inside;
    if (relative) inside = contained_path(*relative);
    if (!inside) {
      log::warn(kLog, fmt::runtime(dangerous), name);
      continue;
    }
    if (inside->empty()) continue;
    std::filesystem::path target = destination / *inside;
    // A trailing slash also marks a directory, for entries whose type does not say so.
    bool directory = archive_entry_filetype(entry) == AE_IFDIR || (!name.empty() && name.back() == '/');
    if (directory) {
      SKARN_TRY_VOID(create_dirs(target, created));
    } else {
      SKARN_TRY_VOID(write_entry(a.get(), target, entry_failed, budget, created));
    }
  }
  return {};
}

// Both passes under one budget; a failure takes back what was written.
template <typename RelativeOf>
Result<void> extract(std::span<const uint8_t> bytes, const std::filesystem::path& destination, Format format,
                     const ExtractLimits& limits, RelativeOf relative_of) {
  // list_entries has counted the entries with a budget of its own; this one adds up the bytes
  // written.
  Budget budget(limits, format);
  CreatedPaths created;
  Result<void> done = extract_entries(bytes, destination, format, relative_of, budget, created);
  if (!done.ok()) created.remove_all();
  return done;
}

}  // namespace

bool is_zip_archive(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 && bytes[3] == 0x04;
}

Result<void> extract_zip(std::span<const uint8_t> bytes, const std::filesystem::path& destination,
                         const ExtractLimits& limits) {
  SKARN_TRY(auto entries, list_entries(bytes, Format::Zip, limits));
  const std::string root = zip_root(entries);
  return extract(bytes, destination, Format::Zip, limits, [&](const std::string& name) -> std::optional<std::string> {
    // The check sees the whole name, and cutting the root can change the outcome: pkg/../x passes
    // here, becomes ../x once pkg/ is cut, and is then refused by contained_path.
    if (!zip_name_enclosed(name)) return std::nullopt;
    if (root.empty()) return name;
    std::string_view rest = name;
    if (rest.substr(0, root.size()) == root) rest.remove_prefix(root.size());
    return std::string(rest);
  });
}

Result<void> extract_tar_gz(std::span<const uint8_t> bytes, const std::filesystem::path& destination,
                            const ExtractLimits& limits) {
  SKARN_TRY(auto entries, list_entries(bytes, Format::TarGz, limits));
  const std::string root = tar_root(entries);
  return extract(bytes, destination, Format::TarGz, limits, [&](const std::string& name) -> std::optional<std::string> {
    if (tar_path_dangerous(name)) return std::nullopt;
    std::string joined;
    // The path is rebuilt from its components because the root was worked out from them:
    // ./pkg//bin/x becomes pkg/bin/x, and cutting pkg/ leaves bin/x.
    for (std::string_view piece : tar_components(name)) {
      if (!joined.empty()) joined += '/';
      joined += piece;
    }
    if (!root.empty() && joined.compare(0, root.size(), root) == 0) return joined.substr(root.size());
    if (!root.empty() && joined + "/" == root) return std::string();
    return joined;
  });
}

}  // namespace skarn::dashboard
