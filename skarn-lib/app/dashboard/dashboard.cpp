/*
 * Turns a dashboard archive behind an address into an installed directory, replacing an earlier
 * one only after the new content is fully unpacked. Control runs from update_dashboard, which
 * resolves the directory, through download_dashboard, which decides whether to fetch and moves the
 * file work off the loop, to install_archive, which does the swap by renames. Errors travel up as
 * Result values and end in one warning, so the start-up caller sees none.
 */
#include "skarn-lib/app/dashboard/dashboard.h"

#include <random>
#include <vector>

#include "skarn-lib/app/geodata/geodata_paths.h"
#include "skarn-lib/common/download/archive.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::dashboard {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "skarn::app::dashboard";

// The generator is one per thread, so concurrent installs share no state and need no lock. Zero
// padding keeps the length fixed: 255 gives "00000000000000ff".
std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// A bare relative name such as "ui" has an empty parent path; "." stands in, since
// create_directories cannot work with an empty one.
fs::path parent_of(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

SkarnError io_error(const std::error_code& ec, const std::string& what) {
  return SkarnError::io(ec, fmt::format("{}: {}", what, ec.message()));
}

// A missing or unreadable directory, or a path that is a plain file, makes the iterator fail and
// counts as empty, so a download goes ahead.
bool non_empty_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

bool wants_forced_download(std::string_view address) {
  size_t hash = address.find('#');
  if (hash == std::string_view::npos) return false;
  std::string_view fragment = address.substr(hash + 1);
  // For "#a=1&force=true" the first pass compares "a=1" and drops it with its "&"; the second
  // matches. With no "&" left, substr takes the whole rest, so the last piece is compared before
  // the loop gives up.
  while (true) {
    size_t amp = fragment.find('&');
    if (fragment.substr(0, amp) == "force=true") return true;
    if (amp == std::string_view::npos) return false;
    fragment.remove_prefix(amp + 1);
  }
}

bool is_zip_address(std::string_view address) {
  // Without a "#", find returns npos and substr keeps the whole address. Case matters: ".ZIP" does
  // not match.
  return address.substr(0, address.find('#')).ends_with(".zip");
}

Result<void> install_archive(std::span<const uint8_t> archive, bool zip, const fs::path& dir,
                             const RenameFn& rename_fn) {
  auto rename = [&](const fs::path& from, const fs::path& to) {
    if (rename_fn) return rename_fn(from, to);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  const fs::path parent = parent_of(dir);
  const fs::path extract = parent / ("_dashboard_extract_" + random_suffix());
  const fs::path backup = parent / ("_dashboard_backup_" + random_suffix());

  std::error_code ec;
  fs::create_directories(extract, ec);
  if (ec) {
    remove_tree_quietly(extract);
    return io_error(ec, fmt::format("failed to create {}", extract.string()));
  }
  // Unpacking comes before dir is touched, so a corrupt archive costs only the extract directory.
  Result<void> unpacked = zip ? extract_zip(archive, extract) : extract_tar_gz(archive, extract);
  if (!unpacked.ok()) {
    remove_tree_quietly(extract);
    return unpacked;
  }

  // Stays false on a first install, where a failed swap has nothing to move back.
  bool backed_up = false;
  if (geodata::path_exists(dir)) {
    // An error_code tests true when it holds an error, so this branch is the failure, with dir
    // still in its place.
    if (auto moved = rename(dir, backup)) {
      remove_tree_quietly(extract);
      return io_error(moved, fmt::format("failed to move {} aside", dir.string()));
    }
    backed_up = true;
  }
  if (auto swapped = rename(extract, dir)) {
    if (backed_up) {
      // If the restore fails too, the backup is kept, as it holds the old dashboard, and the log
      // names it. The caller still gets the swap's error.
      if (auto restored = rename(backup, dir)) {
        log::warn(kLog, "failed to restore dashboard from backup {}: {}", backup.string(), restored.message());
      }
    }
    remove_tree_quietly(extract);
    return io_error(swapped, fmt::format("failed to move {} into place", extract.string()));
  }
  if (backed_up) {
    // The new dashboard is in place by now, so a leftover backup earns a warning, not a failed
    // install.
    fs::remove_all(backup, ec);
    if (ec) log::warn(kLog, "failed to remove dashboard backup {}: {}", backup.string(), ec.message());
  }
  log::info(kLog, "dashboard extracted to {}", dir.string());
  return {};
}

boost::asio::awaitable<Result<void>> download_dashboard(std::string address, fs::path dir,
                                                        utils::DownloadFn download) {
  if (!wants_forced_download(address) && non_empty_dir(dir)) co_return Result<void>();
  log::info(kLog, "downloading dashboard from {}", address);

  const fs::path parent = parent_of(dir);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) co_return io_error(ec, fmt::format("failed to create {}", parent.string()));

  const fs::path temp = parent / ("_dashboard_tmp_" + random_suffix());
  Result<void> fetched = co_await download(address, temp);
  if (!fetched.ok()) {
    // A failed download may leave a partial file. The removal's own error is dropped in favour of
    // the fetch error.
    fs::remove(temp, ec);
    co_return SkarnError::invalid_config(fmt::format("dashboard download failed: {}", fetched.error().display()));
  }
  // Reading and unpacking the archive is file-system work: it runs off the
  // loop, which keeps serving meanwhile.
  const bool zip_address = is_zip_address(address);
  // The paths are captured by value, so the job owns what it uses on the other thread.
  auto install = [temp, dir, zip_address]() -> Result<void> {
    std::error_code removed;
    Result<std::vector<uint8_t>> bytes = geodata::read_file(temp);
    // Removed before the read's result is checked, so a failed read leaves no temp file either.
    fs::remove(temp, removed);
    if (!bytes.ok()) return std::move(bytes).error();
    if (removed) {
      log::warn(kLog, "failed to remove dashboard temp file {}: {}", temp.string(), removed.message());
    }
    // The content is checked as well as the name, so a zip served from "/latest?format=zip" is
    // still unpacked as one.
    const bool zip = zip_address || is_zip_archive(*bytes);
    return install_archive(*bytes, zip, dir);
  };
  Result<void> installed = co_await runtime::run_blocking(install);
  co_return installed;
}

boost::asio::awaitable<void> update_dashboard(fs::path runtime_dir, std::string external_ui, std::string address,
                                              utils::DownloadFn download) {
  Result<void> result;
  // A path that leaves the runtime directory, such as "../escape", is refused here, before
  // anything is fetched.
  Result<fs::path> dir = geodata::runtime_file(runtime_dir, "external-ui", external_ui);
  if (!dir.ok()) {
    result = std::move(dir).error();
  } else {
    result = co_await download_dashboard(address, *dir, download);
  }
  if (!result.ok()) log::warn(kLog, "dashboard download failed: {}", result.error().display());
}

}  // namespace skarn::dashboard
