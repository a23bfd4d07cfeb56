#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "skarn-lib/app/dns/fakeip/fake_ip_store.h"
#include "skarn-lib/config/internal/ip_net.h"

// The fake-IP mappings in memory, sealed into the cache file
// "fake-ip-cache.v1" after every change that adds or removes a name, and
// read back at the next start under the same 32-byte key.
//
// File: "QFI1", a 12-byte nonce, the ChaCha20-Poly1305 ciphertext of the
// compact JSON {"ip_to_host":{"198.18.0.2":"a.test",...}}, and its 16-byte
// tag; the magic is the associated data. 32 bytes to 32 MiB.
namespace skarn::dns::fakeip {

using CacheKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kCacheFileName = "fake-ip-cache.v1";
inline constexpr std::size_t kMaxCacheFileSize = 33554432;

class EncryptedStore final : public FakeIpStore {
 public:
  // Never fails: a missing, short, oversized, foreign, forged or corrupted
  // file, another key or a JSON text of another shape all give an empty
  // store, silently. Entries outside `range`, with a name of 0 or more than
  // 253 bytes, or repeating a name already kept are dropped. Blocking.
  static std::unique_ptr<EncryptedStore> load(std::filesystem::path path, const CacheKey& key,
                                              const config::IpNet& range);
  // Writes what is still pending before it goes.
  ~EncryptedStore() override;

  std::optional<ip::address> lookup_host(const std::string& host) override;
  // Schedules a write of the file.
  void store_host(const std::string& host, const ip::address& address) override;
  std::optional<std::string> lookup_ip(const ip::address& address) override;
  // Memory only: the pool's store_host that follows writes the file.
  void store_ip(const ip::address& address, const std::string& host) override;
  // Schedules a write only when the address was held.
  void remove_ip(const ip::address& address) override;
  bool contains_ip(const ip::address& address) override;
  // Waits for a write in progress and writes what changed since.
  void flush() override;

  // How many times the file was written (tests, benchmarks).
  std::uint64_t writes() const;

 private:
  // The maps and the write state, shared with the write running on the
  // blocking pool. Writes are coalesced: a change while one runs only marks
  // the maps dirty, and the running write goes round once more. The pool's
  // lock is never held while the file is written, and this mutex only for
  // O(1) work: every change of the forward map is also queued, and the
  // writer applies the queue to a copy of its own (`written`), so it never
  // copies the whole map under the lock.
  struct State {
    std::filesystem::path path;
    CacheKey key{};
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::unordered_map<ip::address, std::string> ip_to_host;
    std::unordered_map<std::string, ip::address> host_to_ip;
    std::vector<std::pair<ip::address, std::optional<std::string>>> changes;  // none: removed
    std::unordered_map<ip::address, std::string> written;                     // the writer's own
    bool dirty = false;
    bool writing = false;
    std::uint64_t writes = 0;
    ~State();
  };
  explicit EncryptedStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void schedule_write();
  static void write_pending(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Seals the mappings into the file image (magic, nonce, ciphertext, tag)
// and replaces `path` with it through a temporary file of mode 0600 beside
// it, synchronised and renamed over. An image over 32 MiB is not written.
// Logs "failed to persist encrypted Fake-IP mappings" on failure; the old
// file stays whole. Blocking.
void persist_mappings(const std::filesystem::path& path, const CacheKey& key,
                      const std::unordered_map<ip::address, std::string>& ip_to_host);

}  // namespace skarn::dns::fakeip
