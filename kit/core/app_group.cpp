/*
 * Finds, opens and guards the application's root folder, and does the file work inside it. Opening
 * normalises the path, refuses shared or foreign places, creates or checks the marker, and only
 * then yields a root object. File operations pass their relative names through resolve before
 * touching the disk, and writes end in an atomic replacement. Failures come back as errors:
 * guardRefused for an unsuitable folder, invalidPath for a bad name and ioFailed for a system call
 * that failed.
 */
#include "kit/core/app_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

namespace kit {
namespace fs = std::filesystem;
namespace {

// The marker must match this text byte for byte, so changing it makes existing roots fail
// check_guard.
constexpr std::string_view kMarkerText = "corvane application group\n";

Error refused(const fs::path& path, std::string why) {
  return make_error("guardRefused",
                    "The folder " + path.string() + " cannot hold the application's data: " + why + ".");
}

Error io_error(const fs::path& path, std::string what, int err) {
  return make_error("ioFailed", "Could not " + what + " " + path.string() + ": " + std::strerror(err) + ".");
}

// Creates missing parents first, each with mode 0700, and leaves existing folders as they are.
// EEXIST is accepted because another process may create the same folder between the check and
// mkdir.
Result<void> make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    KIT_TRY_VOID(make_private_dirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error(dir, "create", errno);
  return ok();
}

// Expects an already normalised path and matches the listed folders exactly, not what lies below
// them: /tmp is refused, /tmp/x is not.
bool is_forbidden_shared(const fs::path& path) {
  if (path == path.root_path()) return true;
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(var);
    if (value && *value) {
      std::error_code ec;
      auto other = fs::weakly_canonical(value, ec);
      if (!ec && other == path) return true;
    }
  }
  for (const char* fixed : {"/tmp", "/var/tmp", "/home", "/usr", "/etc", "/var", "/root"}) {
    if (path == fs::path(fixed)) return true;
  }
  return false;
}

}  // namespace

// Writes to a temporary sibling and renames it over the target, so readers see either the old file
// or the whole new one. The sibling shares the target's folder because rename cannot cross file
// systems. The folder must already exist.
Result<void> write_file_atomically(const fs::path& path, ByteView bytes, unsigned mode) {
  std::random_device rd;
  auto temp = path;
  temp += ".tmp-" + std::to_string(rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return io_error(temp, "create", errno);
  ::fchmod(fd, mode);
  std::size_t done = 0;
  // One write may take only part of the data: if 4096 of 10000 bytes are taken, the next round
  // starts at offset 4096 with 5904 left. An interrupted call is repeated.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return io_error(path, "write", err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_error(path, "write", err);
  }
  // Comes after fsync, so the final name is not switched to contents that have yet to reach the
  // disk.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_error(path, "replace", err);
  }
  return ok();
}

Result<fs::path> AppGroupRoot::standard_path() {
  // A relative or empty XDG_DATA_HOME is ignored and HOME is tried instead.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return fs::path(data) / "corvane" / "group";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/')
    return make_error("guardRefused", "Neither XDG_DATA_HOME nor HOME names a folder for the application's data.");
  return fs::path(home) / ".local" / "share" / "corvane" / "group";
}

Result<AppGroupRoot> AppGroupRoot::open(const fs::path& requested) { return open_marking(requested, false); }

Result<AppGroupRoot> AppGroupRoot::adopt(const fs::path& requested) { return open_marking(requested, true); }

bool AppGroupRoot::holds_unmarked_files(const fs::path& requested) {
  if (requested.empty() || !requested.is_absolute()) return false;
  auto path = requested.lexically_normal();
  // Normalising "/a/group/" keeps the trailing slash, which leaves an empty file name; the parent
  // path is then "/a/group".
  if (!path.has_filename()) path = path.parent_path();
  struct stat st{};
  if (is_forbidden_shared(path) || ::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  return !fs::exists(path / kMarkerName, ec) && !ec && !fs::is_empty(path, ec) && !ec;
}

Result<fs::path> AppGroupRoot::move_aside(const fs::path& requested) {
  if (requested.empty() || !requested.is_absolute()) return refused(requested, "the path is not absolute");
  auto path = requested.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  if (is_forbidden_shared(path)) return refused(path, "it is a shared folder");
  // Tries .moved-1 to .moved-999 and takes the first name where lstat finds nothing; lstat also
  // counts a dangling link as taken.
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = path;
    aside += ".moved-" + std::to_string(n);
    struct stat st{};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    // rename() never replaces a folder that appeared meanwhile with content.
    if (::rename(path.c_str(), aside.c_str()) != 0) return io_error(path, "move aside", errno);
    return aside;
  }
  return refused(path, "every name to move it aside to is taken");
}

Result<AppGroupRoot> AppGroupRoot::open_marking(const fs::path& requested, bool adoptUnmarked) {
  if (requested.empty() || !requested.is_absolute()) return refused(requested, "the path is not absolute");
  auto path = requested.lexically_normal();
  // Without the trailing slash, lstat below examines a link itself instead of the folder it points
  // to.
  if (path.has_filename() == false) path = path.parent_path();
  if (is_forbidden_shared(path)) return refused(path, "it is a shared folder");

  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return io_error(path, "inspect", errno);
    KIT_TRY_VOID(make_private_dirs(path));
    // Reads the state again after creation, because the type, owner and mode checks below rely on
    // `st`.
    if (::lstat(path.c_str(), &st) != 0) return io_error(path, "inspect", errno);
  }
  if (S_ISLNK(st.st_mode)) return refused(path, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refused(path, "it is not a folder");
  if (st.st_uid != ::geteuid()) return refused(path, "it belongs to another user");

  AppGroupRoot root(path);
  const auto marker = path / kMarkerName;
  std::error_code ec;
  // With no marker, open accepts only an empty folder, while adopt also accepts one with files. An
  // existing marker is never rewritten here, so adopt cannot take over a folder whose marker has
  // other contents: check_guard refuses it.
  if (!fs::exists(marker, ec)) {
    if (!adoptUnmarked && (!fs::is_empty(path, ec) || ec))
      return refused(path, "it holds other files and no application marker");
    KIT_TRY_VOID(write_file_atomically(marker, to_bytes(kMarkerText), 0600));
  }
  KIT_TRY_VOID(root.check_guard());
  // The mode is tightened only after the guard has passed, so a refused folder keeps its
  // permissions. An accepted root with mode 0755 becomes 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return io_error(path, "protect", errno);
  return root;
}

Result<void> AppGroupRoot::check_guard() const {
  std::ifstream in(path_ / kMarkerName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return refused(path_, "its marker cannot be read");
  if (text != kMarkerText) return refused(path_, "its marker is not the application's");
  return ok();
}

Result<fs::path> AppGroupRoot::resolve(std::string_view relative) const {
  fs::path rel(relative);
  if (relative.empty() || rel.is_absolute()) {
    return make_error("invalidPath", "The name \"" + std::string(relative) + "\" is not a relative file name.");
  }
  // Checks the parts as written, without normalising, so "a/../b" is refused even though it would
  // stay inside. A trailing slash gives an empty last part and is refused too. Barring the
  // marker's name keeps write_file and remove_file from replacing or deleting the marker.
  for (const auto& part : rel) {
    if (part == ".." || part == "." || part.empty() || part == kMarkerName) {
      return make_error("invalidPath", "The name \"" + std::string(relative) + "\" leaves the application's folder.");
    }
  }
  return path_ / rel;
}

Result<void> AppGroupRoot::write_file(std::string_view relative, ByteView bytes) const {
  KIT_TRY(auto target, resolve(relative));
  KIT_TRY_VOID(make_private_dirs(target.parent_path()));
  return write_file_atomically(target, bytes, 0600);
}

Result<std::optional<Bytes>> AppGroupRoot::read_file(std::string_view relative) const {
  KIT_TRY(auto target, resolve(relative));
  // O_NOFOLLOW makes a link as the last component an error instead of reading its target. Only
  // ENOENT counts as an absent file.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>{};
    return io_error(target, "read", errno);
  }
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error(target, "read", err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(out));
}

Result<void> AppGroupRoot::remove_file(std::string_view relative) const {
  KIT_TRY(auto target, resolve(relative));
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return io_error(target, "remove", errno);
  return ok();
}

Result<std::vector<std::string>> AppGroupRoot::list(std::string_view relative_dir) const {
  KIT_TRY(auto dir, resolve(relative_dir));
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) return io_error(dir, "list", ec.value());
  // Directory order is unspecified, so sorting gives callers a stable result.
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> AppGroupRoot::remove_all_contents() const {
  KIT_TRY_VOID(check_guard());
  std::error_code ec;
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    // Keeping the marker lets the next open recognise the folder as the application's. A failure
    // midway leaves the remaining entries in place.
    if (it->path().filename() == kMarkerName) continue;
    fs::remove_all(it->path(), ec);
    if (ec) return io_error(it->path(), "remove", ec.value());
  }
  if (ec) return io_error(path_, "list", ec.value());
  return ok();
}

}  // namespace kit
