/*
 * Keeps a two-way map between host names and fake addresses in memory and mirrors the address side
 * to an encrypted file. load fills both maps from that file, and later changes go through the
 * shared State under its mutex. store_ip queues an entry and the store_host after it starts a
 * writer, so callers need that order; remove_ip does both steps itself. The writer applies the
 * queue to its own copy and hands that to persist_mappings with no lock held. flush, which the
 * destructor also calls, blocks until the writer is idle.
 */
#include "skarn-lib/app/dns/fakeip/encrypted_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "skarn-lib/common/crypto/aead.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::dns::fakeip {

namespace {

constexpr std::string_view kEncryptedStoreLog = "skarn::app::dns::fakeip::encrypted_store";
constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'F', 'I', '1'};
constexpr std::size_t kHeaderSize = kMagic.size() + crypto::kChaChaNonceSize;
// 4 bytes of magic, 12 of nonce and 16 of tag make 32, the size of a file whose ciphertext is
// empty. load relies on this bound before it slices the header.
constexpr std::size_t kMinFileSize = kHeaderSize + crypto::kChaChaTagSize;

// The key's working copy is wiped whichever way the scope is left.
struct KeyCopy {
  CacheKey bytes;
  explicit KeyCopy(const CacheKey& key) : bytes(key) {}
  ~KeyCopy() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Lower-case hex with a dash before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits,
// 36 characters in all.
std::string uuid_text(const std::array<std::uint8_t, 16>& u) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[u[i] >> 4]);
    out.push_back(kDigits[u[i] & 0xf]);
  }
  return out;
}

bool in_network(const ip::address& address, const config::IpNet& range) { return range.contains(address); }

// Every byte written, retrying short writes and interruptions.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void persist_mappings(const std::filesystem::path& path, const CacheKey& key,
                      const std::unordered_map<ip::address, std::string>& ip_to_host) {
  nlohmann::json mappings = nlohmann::json::object();
  for (const auto& [address, host] : ip_to_host) mappings[address.to_string()] = host;
  std::string text;
  try {
    text = nlohmann::json{{"ip_to_host", std::move(mappings)}}.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a name that is not UTF-8 cannot be written as JSON
  }
  std::array<std::uint8_t, 16> uuid{};
  // One random draw serves twice: its first 12 bytes are the nonce and all 16 name the temporary
  // file. A fresh draw for each call matters because a nonce must not repeat under the same key.
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) return;
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  std::span<const std::uint8_t> nonce(uuid.data(), crypto::kChaChaNonceSize);
  KeyCopy working(key);
  std::span<const std::uint8_t> plaintext(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto sealed = crypto::chacha20_poly1305_seal(working.bytes, nonce, plaintext, kMagic);
  if (!sealed) return;
  std::vector<std::uint8_t> image;
  image.reserve(kHeaderSize + sealed->size());
  image.insert(image.end(), kMagic.begin(), kMagic.end());
  image.insert(image.end(), nonce.begin(), nonce.end());
  image.insert(image.end(), sealed->begin(), sealed->end());
  // load refuses files above the same limit, so replacing a readable file with such an image would
  // lose its mappings at the next start.
  if (image.size() > kMaxCacheFileSize) return;

  std::filesystem::path temporary = path;
  // "fake-ip-cache.v1" becomes "fake-ip-cache.tmp-" plus the UUID in the same directory, which
  // keeps the rename within one file system.
  temporary.replace_extension("tmp-" + uuid_text(uuid));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  bool ok = fd >= 0 && write_all(fd, image) && sync_file(fd);
  if (ok) {
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    ok = !ec;
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    log::warn(kEncryptedStoreLog, "failed to persist encrypted Fake-IP mappings");
    return;
  }
  // The rename itself survives a crash only once the directory is synced.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)sync_file(dfd);
    ::close(dfd);
  }
}

// Runs when the last owner lets go, be it the store or a writer task still holding the state, so
// the key stays usable for as long as a write may need it.
EncryptedStore::State::~State() { OPENSSL_cleanse(key.data(), key.size()); }

std::unique_ptr<EncryptedStore> EncryptedStore::load(std::filesystem::path path, const CacheKey& key,
                                                     const config::IpNet& range) {
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->key = key;
  // Built before any check, so each early return below hands back an empty store that still has
  // its path and key and can write a new file later.
  auto store = std::unique_ptr<EncryptedStore>(new EncryptedStore(state));

  std::ifstream in(state->path, std::ios::binary);
  if (!in) return store;
  std::error_code ec;
  const auto size = std::filesystem::file_size(state->path, ec);
  if (ec || size < kMinFileSize || size > kMaxCacheFileSize) return store;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked again on the bytes actually read, since the file may have changed after its size was
  // taken. The comparison and the slices below depend on the lower bound.
  if (bytes.size() < kMinFileSize || bytes.size() > kMaxCacheFileSize) return store;
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return store;
  std::span<const std::uint8_t> all(bytes);
  KeyCopy working(key);
  auto opened = crypto::chacha20_poly1305_open(working.bytes, all.subspan(kMagic.size(), crypto::kChaChaNonceSize),
                                               all.subspan(kHeaderSize), kMagic);
  if (!opened) return store;

  // The whole text must have the record's shape, or nothing of it is kept.
  std::vector<std::pair<ip::address, std::string>> entries;
  try {
    auto json = nlohmann::json::parse(opened->begin(), opened->end());
    if (!json.is_object() || !json.contains("ip_to_host") || !json["ip_to_host"].is_object()) return store;
    for (const auto& [text, host] : json["ip_to_host"].items()) {
      boost::system::error_code parse;
      auto address = ip::make_address(text, parse);
      if (parse || !host.is_string()) return store;
      entries.emplace_back(address, host.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return store;
  }
  // A malformed entry has already rejected the whole file; from here on an unsuitable entry is
  // skipped alone.
  for (auto& [address, host] : entries) {
    if (!in_network(address, range) || host.empty() || host.size() > 253) continue;
    // The first entry wins, which keeps the two maps one-to-one. An address can repeat as well:
    // two spellings of one IPv6 address are different JSON keys but compare equal once parsed.
    if (state->host_to_ip.count(host) || state->ip_to_host.count(address)) continue;
    state->host_to_ip.emplace(host, address);
    // The name is moved only here, after host_to_ip has taken its copy.
    state->ip_to_host.emplace(address, std::move(host));
  }
  // The writer only applies changes to this copy. If it started empty, the first write would drop
  // every restored entry from the file.
  state->written = state->ip_to_host;
  return store;
}

EncryptedStore::~EncryptedStore() { flush(); }

std::optional<ip::address> EncryptedStore::lookup_host(const std::string& host) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->host_to_ip.find(host);
  if (it == state_->host_to_ip.end()) return std::nullopt;
  return it->second;
}

// The name-to-address side is not queued, because load rebuilds it from the address side. The lock
// is released before schedule_write, which takes the same non-recursive mutex.
void EncryptedStore::store_host(const std::string& host, const ip::address& address) {
  {
    std::lock_guard lock(state_->mutex);
    state_->host_to_ip.insert_or_assign(host, address);
  }
  schedule_write();
}

std::optional<std::string> EncryptedStore::lookup_ip(const ip::address& address) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->ip_to_host.find(address);
  if (it == state_->ip_to_host.end()) return std::nullopt;
  return it->second;
}

void EncryptedStore::store_ip(const ip::address& address, const std::string& host) {
  std::lock_guard lock(state_->mutex);
  state_->ip_to_host.insert_or_assign(address, host);
  // Leaves dirty unset, so the entry waits in the queue until something schedules a write; a flush
  // alone does not save it.
  state_->changes.emplace_back(address, host);
}

void EncryptedStore::remove_ip(const ip::address& address) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->ip_to_host.find(address);
    if (it == state_->ip_to_host.end()) return;
    // The name is read through the iterator, so this has to come before the erase that invalidates
    // it.
    state_->host_to_ip.erase(it->second);
    state_->ip_to_host.erase(it);
    state_->changes.emplace_back(address, std::nullopt);
  }
  schedule_write();
}

bool EncryptedStore::contains_ip(const ip::address& address) {
  std::lock_guard lock(state_->mutex);
  return state_->ip_to_host.count(address) != 0;
}

std::uint64_t EncryptedStore::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

void EncryptedStore::schedule_write() {
  {
    std::lock_guard lock(state_->mutex);
    state_->dirty = true;
    if (state_->writing) return;  // the running write picks this change up
    state_->writing = true;
  }
  // The task captures the shared state and not the store, so what it works on stays alive by
  // itself.
  boost::asio::post(runtime::blocking_pool(), [state = state_] { write_pending(state); });
}

// The caller must have set writing first; that flag is what keeps a second writer out.
void EncryptedStore::write_pending(const std::shared_ptr<State>& state) {
  // Only this writer touches `written` (one runs at a time).
  for (;;) {
    std::vector<std::pair<ip::address, std::optional<std::string>>> changes;
    {
      std::lock_guard lock(state->mutex);
      // Testing dirty and clearing writing under one lock loses no change: a change either comes
      // earlier and is seen here, or comes later, finds writing false and posts a new writer.
      if (!state->dirty) {
        state->writing = false;
        state->idle.notify_all();
        return;
      }
      // Cleared before the file is written, so a change made during the write sets it again and
      // brings another round.
      state->dirty = false;
      changes.swap(state->changes);
    }
    // Queue order matters: an address stored and then removed must end up absent.
    for (auto& [address, host] : changes) {
      if (host) state->written.insert_or_assign(address, std::move(*host));
      else state->written.erase(address);
    }
    persist_mappings(state->path, state->key, state->written);
    std::lock_guard lock(state->mutex);
    ++state->writes;
  }
}

void EncryptedStore::flush() {
  {
    std::unique_lock lock(state_->mutex);
    // The writer goes idle only when dirty is clear, so by then every change scheduled before this
    // call has been through persist_mappings. Changes that keep arriving prolong the wait.
    state_->idle.wait(lock, [&] { return !state_->writing; });
    if (!state_->dirty) return;
    state_->writing = true;
  }
  write_pending(state_);
}

}  // namespace skarn::dns::fakeip
