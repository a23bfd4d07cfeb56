// Dashboard archives unpacked into a scratch directory: zip (by its magic)
// or tar.gz. Whatever the bytes, nothing is written outside the destination,
// no link is created, and a failed extraction leaves the destination empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/common/download/archive.h"

namespace dashboard = skarn::dashboard;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
  std::fprintf(stderr, "archive extraction: %s: %s\n", what, path.c_str());
  std::abort();
}

// The sandbox: a directory of this process holding only the destination.
const fs::path& sandbox() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("skarn-archive-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  const fs::path destination = sandbox() / "out";
  // Registered after the sandbox's path exists, so it runs before the path
  // is destroyed.
  static const bool cleanup_registered = [] {
    return std::atexit([] {
      std::error_code ec;
      fs::remove_all(sandbox(), ec);
    }) == 0;
  }();
  (void)cleanup_registered;
  fs::create_directories(destination);
  // Small bounds keep each input cheap; the checks are the same at any size.
  const dashboard::ExtractLimits limits{.max_bytes = 1 << 20, .max_entries = 256};
  std::span<const uint8_t> bytes(data, size);
  auto done = dashboard::is_zip_archive(bytes) ? dashboard::extract_zip(bytes, destination, limits)
                                               : dashboard::extract_tar_gz(bytes, destination, limits);
  for (const auto& entry : fs::directory_iterator(sandbox())) {
    if (entry.path() != destination) fail("written outside the destination", entry.path());
  }
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (entry.is_symlink()) fail("a link was created", entry.path());
    if (!done.ok()) fail("left behind by a failed extraction", entry.path());
  }
  fs::remove_all(destination);
  return 0;
}
