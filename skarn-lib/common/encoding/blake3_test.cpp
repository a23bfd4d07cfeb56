/*
 * Checks BLAKE3 against fixed digests and, where it is installed, against the b3sum program. The
 * comparison writes patterned inputs to temporary files, runs b3sum once for each mode over all of
 * them, and matches its output lines by index with the digests computed here.
 */
#include "skarn-lib/common/encoding/blake3.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::encoding {
namespace {

std::span<const uint8_t> blake3_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The official test vectors' input: byte i is i mod 251.
std::vector<uint8_t> blake3_pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  // The period 251 is prime and does not divide the block or chunk size, so neighbouring blocks
  // differ and a mix-up in their order would show.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// What Debian's b3sum prints for each of `inputs` with `flags`, one line
// each; none when it is not installed. The keyed mode reads its key from
// `stdin_file`.
std::optional<std::vector<std::string>> b3sum(const std::vector<std::vector<uint8_t>>& inputs,
                                              const std::string& flags, const std::string& stdin_file = "/dev/null") {
  // None means just that the program is absent. If it fails to run, the list comes back short, and
  // the callers' size checks catch that.
  if (!std::filesystem::exists("/usr/bin/b3sum")) return std::nullopt;
  // The process id keeps test processes that run at the same time out of each other's directories.
  const auto dir = std::filesystem::temp_directory_path() / ("skarn-blake3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command = "/usr/bin/b3sum --no-names " + flags;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto path = dir / std::to_string(i);
    // The stream closes at the end of each pass, so the file is complete before the command reads
    // it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
    command += " " + path.string();
  }
  command += " < " + stdin_file;
  std::vector<std::string> lines;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[1024];
    // The buffer holds a whole line: the longest output asked for is 131 bytes, which is 262
    // digits.
    while (std::fgets(buf, sizeof buf, p)) {
      std::string line = buf;
      while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
      lines.push_back(line);
    }
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return lines;
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(utils::encode_hex(blake3_hash(blake3_bytes(""))),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(utils::encode_hex(blake3_hash(blake3_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // Fed in pieces or at once: the same digest.
  const auto data = blake3_pattern(5000);
  Blake3 pieces;
  // Steps of 97 bytes fall across block and chunk borders; 5000 bytes make four full chunks and an
  // open one of 904 bytes.
  for (std::size_t at = 0; at < data.size(); at += 97)
    pieces.update(std::span(data).subspan(at, std::min<std::size_t>(97, data.size() - at)));
  Blake3Digest split;
  pieces.finalize(split);
  EXPECT_EQ(split, blake3_hash(data));
}

// Lengths around every block, chunk and tree boundary, each mode, and
// extended output, checked against b3sum.
TEST(Blake3, MatchesB3sumInEveryMode) {
  // With no inputs b3sum hashes the empty standard input, so this call serves as a test for its
  // presence.
  if (!b3sum({}, "")) GTEST_SKIP() << "b3sum is not installed";
  // Exact multiples of 1024 test that a full last chunk stays open; one byte more forces it to
  // close. 31744 bytes are 31 chunks, so 30 are closed and finalize() folds four stack entries.
  const std::size_t lengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097,
                                 5120, 8192, 8193, 16384, 31744, 102400};
  std::vector<std::vector<uint8_t>> inputs;
  for (std::size_t n : lengths) inputs.push_back(blake3_pattern(n));
  const auto key_file = std::filesystem::temp_directory_path() / ("skarn-blake3-key-" + std::to_string(::getpid()));
  const std::string key_text = "whats the Elvish word for friend";  // 32 bytes
  {
    // The temporary stream closes at the end of the statement, so the key is on disk before b3sum
    // reads it.
    std::ofstream(key_file, std::ios::binary) << key_text;
  }
  std::array<uint8_t, 32> key;
  // The text must be exactly 32 bytes, as nothing ends or pads the key.
  std::memcpy(key.data(), key_text.data(), 32);
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  const auto plain = *b3sum(inputs, "");
  // 131 bytes are two full output blocks and 3 bytes of a third, so the output counter and a cut
  // inside a word are both tested.
  const auto extended = *b3sum(inputs, "--length 131");
  const auto keyed = *b3sum(inputs, "--keyed", key_file.string());
  // The context contains spaces, so it needs the quotes to reach b3sum as one argument.
  const auto derived = *b3sum(inputs, "--length 16 --derive-key '" + context + "'");
  std::filesystem::remove(key_file);
  // These checks must stop the test on a mismatch, because the loop below indexes all four lists.
  ASSERT_EQ(plain.size(), inputs.size());
  ASSERT_EQ(extended.size(), inputs.size());
  ASSERT_EQ(keyed.size(), inputs.size());
  ASSERT_EQ(derived.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    const auto& input = inputs[i];
    EXPECT_EQ(utils::encode_hex(blake3_hash(input)), plain[i]);

    std::vector<uint8_t> long_out(131);
    Blake3 hasher;
    hasher.update(input);
    hasher.finalize(long_out);
    EXPECT_EQ(utils::encode_hex(long_out), extended[i]);

    Blake3 keyed_hasher = Blake3::keyed(key);
    keyed_hasher.update(input);
    Blake3Digest keyed_out;
    keyed_hasher.finalize(keyed_out);
    EXPECT_EQ(utils::encode_hex(keyed_out), keyed[i]);

    // 16 bytes is shorter than a digest and tests output that ends inside the first block.
    std::vector<uint8_t> derived_out(16);
    blake3_derive_key(context, input, derived_out);
    EXPECT_EQ(utils::encode_hex(derived_out), derived[i]);
  }
}

}  // namespace
}  // namespace skarn::encoding
