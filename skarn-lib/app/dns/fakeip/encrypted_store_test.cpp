/*
 * Exercises the encrypted store both directly and through a FakeDns pool built on it, using a real
 * file in a temporary directory. The tests cover restoring after a restart, refusal of damaged
 * files, decryption by a separate Python program, filtering of entries, sharing of writes and a
 * write that fails. Writing happens on another thread, so a test has to flush the store or destroy
 * its owner before it looks at the file, the write count or the log.
 */
#include "skarn-lib/app/dns/fakeip/encrypted_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "skarn-lib/app/dns/fakeip/fake_dns.h"
#include "skarn-lib/common/crypto/aead.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/utils/hex.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::dns::fakeip {
namespace {

namespace t = proxy::testing;
namespace fs = std::filesystem;

const config::IpNet kRange{ip::make_address("198.18.0.1"), 16};

// Byte i is seed + i, wrapping at 256: key_of(1) is 1 to 32 and key_of(2) is 2 to 33, so the two
// differ in every byte.
CacheKey key_of(std::uint8_t seed) {
  CacheKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// Stands for one start of the program: the file is loaded and the pool takes ownership of the
// store, so dropping the pool also runs the store's final flush.
std::unique_ptr<FakeDns> pool_over(const fs::path& file, const CacheKey& key) {
  return std::move(FakeDns::create(EncryptedStore::load(file, key, kRange), nullptr, kRange)).value();
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  // Truncation matters when a shorter image replaces a longer one, since leftover bytes would
  // change what the reader sees.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file sealed here from any JSON text, to feed the reader shapes the
// writer never produces.
void seal_json(const fs::path& p, const CacheKey& key, const std::string& json) {
  std::vector<std::uint8_t> image{'Q', 'F', 'I', '1'};
  // Any 12 bytes will do, because the reader takes the nonce from the file.
  std::vector<std::uint8_t> nonce(12, 7);
  image.insert(image.end(), nonce.begin(), nonce.end());
  // The tag also covers these four bytes, so they must equal the magic the reader passes or
  // opening fails.
  std::vector<std::uint8_t> magic(image.begin(), image.begin() + 4);
  std::vector<std::uint8_t> text(json.begin(), json.end());
  auto sealed = crypto::chacha20_poly1305_seal(key, nonce, text, magic);
  image.insert(image.end(), sealed->begin(), sealed->end());
  write_all(p, image);
}

std::vector<std::string> directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EncryptedStore, RestartWithTheSameKeyRestoresAndOthersStartEmpty) {
  t::TempDir dir;
  const fs::path file = dir.path() / std::string(kCacheFileName);
  {
    auto fake = pool_over(file, key_of(1));
    EXPECT_EQ(fake->lookup("a.shop.test").to_string(), "198.18.0.2");
    EXPECT_EQ(fake->lookup("b.shop.test").to_string(), "198.18.0.3");
  }  // the pool's store writes what is pending as it goes
  // The exact list also proves that no temporary file was left behind.
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"fake-ip-cache.v1"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto image = read_all(file);
  const std::string json = R"({"ip_to_host":{"198.18.0.2":"a.shop.test","198.18.0.3":"b.shop.test"}})";
  // The ciphertext is as long as its plaintext: 16 bytes of header, 70 of JSON and 16 of tag give
  // 102.
  EXPECT_EQ(image.size(), 16 + json.size() + 16);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "QFI1");

  {
    auto fake = pool_over(file, key_of(1));
    EXPECT_EQ(fake->reverse(ip::make_address("198.18.0.3")), "b.shop.test");
    EXPECT_EQ(fake->lookup("a.shop.test").to_string(), "198.18.0.2");
    EXPECT_EQ(fake->lookup("c.shop.test").to_string(), "198.18.0.4");  // the old ones stay in use
  }
  // Kept in memory so that each damaged variant below starts from the same good image, whatever
  // the previous pool did to the file.
  const auto restored = read_all(file);
  EXPECT_FALSE(pool_over(file, key_of(2))->reverse(ip::make_address("198.18.0.2")));
  // One flipped bit anywhere after the magic (nonce, ciphertext, tag).
  for (std::size_t at : {std::size_t(4), std::size_t(15), std::size_t(16), restored.size() / 2, restored.size() - 1}) {
    auto flipped = restored;
    flipped[at] ^= 0x10;
    write_all(file, flipped);
    EXPECT_FALSE(pool_over(file, key_of(1))->reverse(ip::make_address("198.18.0.2"))) << at;
  }
  auto foreign = restored;
  foreign[0] = 'X';
  write_all(file, foreign);
  EXPECT_FALSE(pool_over(file, key_of(1))->reverse(ip::make_address("198.18.0.2")));
  // 31 bytes is one short of the smallest size the reader accepts.
  write_all(file, std::vector<std::uint8_t>(restored.begin(), restored.begin() + 31));
  EXPECT_FALSE(pool_over(file, key_of(1))->reverse(ip::make_address("198.18.0.2")));
}

TEST(EncryptedStore, AnIndependentDecryptYieldsTheJsonWithHostsAsStrings) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  // Tries the import in a process of its own, so a missing package skips the test and does not
  // fail it.
  auto probe = t::run_program({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"});
  if (probe.status != 0) GTEST_SKIP() << "python3-cryptography is not installed";
  t::TempDir dir;
  const fs::path file = dir.path() / std::string(kCacheFileName);
  const auto key = key_of(9);
  {
    auto fake = pool_over(file, key);
    fake->lookup("a.shop.test");
    fake->flush();
  }
  // The slices restate the file layout independently of the C++ constants: nonce in bytes 4 to 15,
  // ciphertext and tag from 16 on, and the first four bytes as associated data.
  dir.write("open.py", R"(import sys, json
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
data = open(sys.argv[1], "rb").read()
text = ChaCha20Poly1305(bytes.fromhex(sys.argv[2])).decrypt(data[4:16], data[16:], data[:4])
record = json.loads(text)
assert isinstance(record["ip_to_host"]["198.18.0.2"], str)
print(text.decode())
)");
  auto opened = t::run_program({"/usr/bin/python3", (dir.path() / "open.py").string(), file.string(),
                                utils::encode_hex(std::span<const std::uint8_t>(key))});
  EXPECT_EQ(opened.status, 0) << opened.out;
  // The exact match also pins the compact form, without spaces; the final newline comes from
  // print.
  EXPECT_EQ(opened.out, "{\"ip_to_host\":{\"198.18.0.2\":\"a.shop.test\"}}\n");
}

TEST(EncryptedStore, TheReaderKeepsOnlyWellFormedEntries) {
  t::TempDir dir;
  const fs::path file = dir.path() / "fake-ip-cache.v1";
  const auto key = key_of(3);
  struct Case {
    std::string json;
    std::vector<std::pair<std::string, std::string>> kept;  // address, host
  };
  // One byte over the 253 the reader accepts.
  const std::string long_name(254, 'a');
  // The first two cases lose single entries to the range and length rules; in the remaining ones
  // the text or its shape is wrong, so the whole file is refused.
  const std::vector<Case> cases = {
      {R"({"ip_to_host":{"198.18.0.2":"a.test","10.0.0.1":"out.test","198.18.0.3":""}})", {{"198.18.0.2", "a.test"}}},
      {R"({"ip_to_host":{"198.18.0.4":")" + long_name + R"("},"other":1})", {}},
      // The example layout with a bare host is no JSON; a number is no name.
      {R"({"ip_to_host":{"198.18.0.2":a.test}})", {}},
      {R"({"ip_to_host":{"198.18.0.2":5}})", {}},
      {R"({"ip_to_host":{"not-an-address":"a.test"}})", {}},
      {R"({"mappings":{}})", {}},
  };
  for (const auto& c : cases) {
    seal_json(file, key, c.json);
    auto store = EncryptedStore::load(file, key, kRange);
    std::size_t held = 0;
    // Each contains_ip result adds 0 or 1, so an entry that should have been dropped shows up as a
    // count that is too high.
    for (const char* a : {"198.18.0.2", "198.18.0.3", "198.18.0.4", "10.0.0.1"}) held += store->contains_ip(ip::make_address(a));
    EXPECT_EQ(held, c.kept.size()) << c.json;
    for (const auto& [address, host] : c.kept) EXPECT_EQ(store->lookup_ip(ip::make_address(address)), host) << c.json;
  }
  seal_json(file, key, R"({"ip_to_host":{"198.18.0.2":"same.test","198.18.0.3":"same.test"}})");
  auto store = EncryptedStore::load(file, key, kRange);
  // Exactly one of the two addresses may survive; the test leaves open which.
  EXPECT_EQ(store->contains_ip(ip::make_address("198.18.0.2")) + store->contains_ip(ip::make_address("198.18.0.3")), 1);
  EXPECT_TRUE(store->lookup_host("same.test"));
}

TEST(EncryptedStore, WritesOnlyForNamesAndCoalescesBursts) {
  t::TempDir dir;
  const fs::path file = dir.path() / "fake-ip-cache.v1";
  auto store = EncryptedStore::load(file, key_of(4), kRange);
  // store_ip alone schedules nothing, so the flush finds no work and no file appears.
  store->store_ip(ip::make_address("198.18.0.2"), "a.test");
  store->flush();
  EXPECT_EQ(store->writes(), 0u);
  EXPECT_FALSE(fs::exists(file));
  // This address was never stored, so its removal must not cause a write either.
  store->remove_ip(ip::make_address("198.18.0.9"));
  store->flush();
  EXPECT_EQ(store->writes(), 0u);
  // This call triggers the write, which also carries the entry queued by store_ip above.
  store->store_host("a.test", ip::make_address("198.18.0.2"));
  store->flush();
  EXPECT_EQ(store->writes(), 1u);

  // Ownership moves into the pool on the next line; the plain pointer stays valid while the pool
  // lives.
  const auto* counted = store.get();
  auto fake = std::move(FakeDns::create(std::move(store), nullptr, kRange)).value();
  for (int i = 0; i < 300; ++i) fake->lookup("n" + std::to_string(i) + ".test");
  fake->flush();
  // Each write seals and syncs the whole map: a burst shares writes.
  EXPECT_LT(counted->writes(), 301u);
  // The pool is still alive here, so it is the explicit flush above that makes the file complete.
  auto reread = EncryptedStore::load(file, key_of(4), kRange);
  EXPECT_TRUE(reread->lookup_host("n299.test"));
  EXPECT_TRUE(reread->lookup_host("n0.test"));
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"fake-ip-cache.v1"});
}

TEST(EncryptedStore, AFailedWriteIsLoggedAndTheLookupStillAnswers) {
  t::TempDir dir;
  log::ScopedCapture capture(log::Level::Warn);
  // Opening the temporary file does not create its parent directory, so every write fails, while
  // loading from the missing path just gives an empty store.
  auto fake = pool_over(dir.path() / "missing-dir" / "fake-ip-cache.v1", key_of(5));
  EXPECT_EQ(fake->lookup("a.test").to_string(), "198.18.0.2");
  // Waits for the background write, so the warning has been logged before the check.
  fake->flush();
  EXPECT_TRUE(capture->has("failed to persist encrypted Fake-IP mappings"));
}

}  // namespace
}  // namespace skarn::dns::fakeip
