#include "skarn-lib/session/process_memory.h"

#include <unistd.h>

#include <cstdio>

namespace skarn::session {

std::uint64_t process_resident_memory() {
  // Linux: the second field of /proc/self/statm is the resident set in pages.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace skarn::session
