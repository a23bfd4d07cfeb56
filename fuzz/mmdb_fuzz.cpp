// A MaxMind DB file of any bytes: open it, and look a few addresses up in
// what opened.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/app/geodata/mmdb.h"

// Puts the input into a temporary file, because the reader opens a path, and runs both lookups
// only if that succeeds; their results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  // The process id keeps parallel runs off each other's file; within one process each input
  // truncates and reuses the same path.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("skarn-mmdb-fuzz-" + std::to_string(getpid()) + ".mmdb");
  {
    // The inner scope closes the stream, so the bytes are flushed before open reads them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  if (auto db = skarn::mmdb::open(path); db) {
    for (const char* ip : {"1.2.3.4", "8.8.8.8", "::1", "2001:db8::1", "0.0.0.0"}) {
      auto address = boost::asio::ip::make_address(ip);
      (void)(*db)->lookup_country(address);
      (void)(*db)->lookup_asn(address);
    }
  }
  std::filesystem::remove(path);
  return 0;
}
