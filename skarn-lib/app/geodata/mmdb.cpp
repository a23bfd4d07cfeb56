/*
 * Opens MaxMind DB files and answers country and organisation lookups from them. load_or_download
 * makes sure a file is there and hands it to open, which maps it or, failing that, maps an
 * in-memory copy. A lookup finds the record of an address, follows a key path inside it and copies
 * the text out, because the library's results point into the mapping. Failures travel as Result
 * values; MMDB_s is owned by Mmdb only once it has been opened.
 */
#include "skarn-lib/app/geodata/mmdb.h"

#include <maxminddb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "skarn-lib/app/geodata/geodata_paths.h"
#include "skarn-lib/common/log.h"

namespace skarn::mmdb {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMmdbLog = "skarn::app::geodata";

// Finds the record of an address. An address without one is not an error: the result comes back
// with found_entry false, and callers must test that before they use the entry. The entry refers
// to the open database and is valid only as long as that is.
Result<MMDB_lookup_result_s> lookup(MMDB_s* db, const boost::asio::ip::address& ip) {
  sockaddr_storage storage{};
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    auto bytes = ip.to_v4().to_bytes();
    // to_bytes gives network byte order, which is what the socket structure holds, so the bytes
    // are copied unswapped.
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&storage), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS) return SkarnError::other(MMDB_strerror(mmdb_error));
  return result;
}

// The value at a path of a record: none when the record has no such entry.
Result<std::optional<MMDB_entry_data_s>> value_at(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  int rc = MMDB_aget_value(entry, &data, path);
  // The library reports a missing key as a path mismatch. Turning it into an empty optional lets
  // callers tell an incomplete record from a damaged database.
  if (rc == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::optional<MMDB_entry_data_s>();
  if (rc != MMDB_SUCCESS) return SkarnError::other(MMDB_strerror(rc));
  if (!data.has_data) return std::optional<MMDB_entry_data_s>();
  return std::optional<MMDB_entry_data_s>(data);
}

// Missing data and values of another type both give an empty string. The library's text has no
// terminating zero, so the copy must go by data_size.
std::string text_of(const std::optional<MMDB_entry_data_s>& data) {
  if (!data || data->type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return std::string(data->utf8_string, data->data_size);
}

}  // namespace

Mmdb::Mmdb(fs::path path, std::unique_ptr<MMDB_s> db) : path_(std::move(path)), db_(std::move(db)) {}

// MMDB_close releases what the library holds inside the struct; the unique_ptr frees the struct
// itself afterwards.
Mmdb::~Mmdb() {
  if (db_) MMDB_close(db_.get());
}

Result<std::string> Mmdb::lookup_country(const boost::asio::ip::address& ip) const {
  SKARN_TRY(auto result, lookup(db_.get(), ip));
  if (!result.found_entry) return SkarnError::other("country not found");
  // The country is looked up by itself first, only to see whether it exists. Without this step a
  // record with no country would give an empty string, just like a country that has no code.
  static const char* const kCountry[] = {"country", nullptr};
  SKARN_TRY(auto country, value_at(&result.entry, kCountry));
  if (!country) return SkarnError::other("country not found");
  static const char* const kIso[] = {"country", "iso_code", nullptr};
  SKARN_TRY(auto iso, value_at(&result.entry, kIso));
  return text_of(iso);
}

Result<std::string> Mmdb::lookup_asn(const boost::asio::ip::address& ip) const {
  SKARN_TRY(auto result, lookup(db_.get(), ip));
  if (!result.found_entry) return SkarnError::other("asn not found");
  static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
  SKARN_TRY(auto org, value_at(&result.entry, kOrg));
  // A record that holds only a number succeeds with an empty string; only a missing record is an
  // error here.
  return text_of(org);
}

namespace {

// libmaxminddb only maps files. A file that cannot be mapped (a file system
// without mmap, a pipe) is read whole into an anonymous memory file, which
// can be.
int copy_into_memory(const fs::path& path, std::string& why) {
  // Returns a descriptor the caller must close, or -1 with the reason in why. The caller must pass
  // why empty, because after the loop any text in it counts as failure.
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    why = fmt::format("Error opening database file: {}", std::strerror(errno));
    return -1;
  }
  int copy = ::memfd_create("skarn-mmdb", MFD_CLOEXEC);
  if (copy < 0) {
    why = fmt::format("Error reading database file: {}", std::strerror(errno));
    ::close(in);
    return -1;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) why = fmt::format("Error reading database file: {}", std::strerror(errno));
      break;
    }
    // A write may take fewer bytes than asked: if 4096 of 65536 are taken, the next round starts
    // at offset 4096.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(copy, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        why = fmt::format("Error reading database file: {}", std::strerror(errno));
        // The break leaves only the inner loop; the negative n is what stops the outer one.
        n = -1;
        break;
      }
      done += w;
    }
    if (n < 0) break;
  }
  ::close(in);
  if (!why.empty()) {
    ::close(copy);
    return -1;
  }
  return copy;
}

std::string open_error(int rc) {
  std::string why = MMDB_strerror(rc);
  // errno tells something only for an I/O error. Callers set it to 0 before MMDB_open, so a value
  // left by an earlier call is not reported.
  if (rc == MMDB_IO_ERROR && errno != 0) why += fmt::format(": {}", std::strerror(errno));
  return why;
}

}  // namespace

Result<MmdbLookup> open(const fs::path& path) {
  auto db = std::make_unique<MMDB_s>();
  errno = 0;
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  // The constructor is private and open is a friend, so the object is made with new here;
  // make_shared could not reach it.
  if (rc == MMDB_SUCCESS) return MmdbLookup(new Mmdb(path, std::move(db)));
  std::string why = open_error(rc);

  std::string copy_failure;
  int copy = copy_into_memory(path, copy_failure);
  if (copy < 0) {
    // Reports why the file itself could not be opened; the reason the copy failed is dropped.
    return SkarnError::invalid_config(fmt::format("cant open mmdb `{}`: {}", path.string(), why));
  }
  // The reader maps the copy and closes its own descriptor; the mapping
  // keeps the memory.
  std::string copy_path = fmt::format("/proc/self/fd/{}", copy);
  // The second attempt starts from a new struct. The failed one never reached an Mmdb, so
  // MMDB_close is not called on it.
  db = std::make_unique<MMDB_s>();
  errno = 0;
  rc = MMDB_open(copy_path.c_str(), MMDB_MODE_MMAP, db.get());
  // The text is built before the close below, which could change errno.
  if (rc != MMDB_SUCCESS) why = open_error(rc);
  ::close(copy);
  if (rc != MMDB_SUCCESS) {
    return SkarnError::invalid_config(fmt::format("cant open mmdb `{}`: {}", path.string(), why));
  }
  // Keeps the path the caller gave, not the /proc path, which means nothing once the descriptor is
  // closed.
  return MmdbLookup(new Mmdb(path, std::move(db)));
}

// Downloads at most twice per call: once when the file is missing or the address forces it, and
// once more when the file does not open. The parameters are taken by value because the coroutine
// still needs them after it has been suspended.
boost::asio::awaitable<Result<MmdbLookup>> load_or_download(fs::path path, std::string address,
                                                            utils::DownloadFn download) {
  log::debug(kMmdbLog, "mmdb path: {}", path.string());
  if (!geodata::path_exists(path) || geodata::wants_forced_download(address)) {
    log::info(kMmdbLog, "downloading mmdb from {}", address);
    Result<void> fetched = co_await download(address, path);
    if (!fetched.ok()) {
      co_return SkarnError::invalid_config(fmt::format("mmdb download failed: {}", fetched.error().display()));
    }
  }
  Result<MmdbLookup> opened = open(path);
  if (opened.ok()) co_return opened;

  log::warn(kMmdbLog, "invalid mmdb `{}`: {}, trying to download again", path.string(), opened.error().display());
  std::error_code ec;
  // With an error code the removal does not throw, and its failure is ignored: the download is
  // tried either way.
  fs::remove(path, ec);
  log::info(kMmdbLog, "mmdb {} corrupt, re-downloading mmdb from {}", path.string(), address);
  Result<void> again = co_await download(address, path);
  if (!again.ok()) {
    co_return SkarnError::invalid_config(fmt::format("mmdb download failed: {}", again.error().display()));
  }
  // The second result is final, good or bad, so a source that keeps serving a broken file cannot
  // cause an endless loop.
  co_return open(path);
}

}  // namespace skarn::mmdb
