#include "skarn-lib/common/encoding/blake3.h"

#include <algorithm>
#include <cstring>

namespace skarn::encoding {
namespace {

constexpr std::array<uint32_t, 8> kBlake3Iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kBlake3Permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

enum : uint32_t {
  kChunkStart = 1,
  kChunkEnd = 2,
  kParent = 4,
  kRoot = 8,
  kKeyedHash = 16,
  kDeriveKeyContext = 32,
  kDeriveKeyMaterial = 64,
};

constexpr std::size_t kChunkLen = 1024;

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, const Words16& block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Words16 s = {cv[0],     cv[1],     cv[2],     cv[3],
               cv[4],     cv[5],     cv[6],     cv[7],
               kBlake3Iv[0], kBlake3Iv[1], kBlake3Iv[2], kBlake3Iv[3],
               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      Words16 permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kBlake3Permutation[i]];
      m = permuted;
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 block_words(const uint8_t* bytes) {
  Words16 w;
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
           uint32_t(bytes[4 * i + 3]) << 24;
  }
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// The last compression of a node, kept open so that it can give either a
// chaining value or, as the root, any number of output bytes.
struct Blake3Output {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<uint8_t> out) const {
    uint64_t block_counter = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      const Words16 w = compress(cv, block, block_counter++, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 16 && at < out.size(); ++i) {
        for (int b = 0; b < 4 && at < out.size(); ++b) out[at++] = static_cast<uint8_t>(w[i] >> (8 * b));
      }
    }
  }
};

Blake3Output parent_output(const Words8& left, const Words8& right, const Words8& key, uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Blake3Output{key, block, 0, 64, flags | kParent};
}

Words8 key_words(std::span<const uint8_t, 32> key) {
  uint8_t padded[64] = {};
  std::memcpy(padded, key.data(), 32);
  return first8(block_words(padded));
}

}  // namespace

Blake3::Blake3() : Blake3(kBlake3Iv, 0) {}

Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) { chunk_.cv = key; }

Blake3 Blake3::keyed(std::span<const uint8_t, 32> key) { return Blake3(key_words(key), kKeyedHash); }

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kBlake3Iv, kDeriveKeyContext);
  context_hasher.update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  std::array<uint8_t, 32> context_key;
  context_hasher.finalize(context_key);
  return Blake3(key_words(context_key), kDeriveKeyMaterial);
}

void Blake3::push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.length() == kChunkLen) {
      // More input follows, so this chunk is not the root.
      const uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
      const Words8 cv = Blake3Output{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter,
                                     static_cast<uint32_t>(chunk_.block_len), flags_ | start | kChunkEnd}
                            .chaining_value();
      const uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = Chunk{};
      chunk_.cv = key_;
      chunk_.counter = total;
    }
    if (chunk_.block_len == 64) {
      const uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
      chunk_.cv = first8(compress(chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, 64, flags_ | start));
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    const std::size_t take = std::min(64 - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len += take;
    input = input.subspan(take);
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  const uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
  Blake3Output output{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter,
                      static_cast<uint32_t>(chunk_.block_len), flags_ | start | kChunkEnd};
  for (std::size_t remaining = stack_len_; remaining > 0; --remaining) {
    output = parent_output(stack_[remaining - 1], output.chaining_value(), key_, flags_);
  }
  output.root_bytes(out);
}

Blake3Digest blake3_hash(std::span<const uint8_t> input) {
  Blake3 hasher;
  hasher.update(input);
  Blake3Digest out;
  hasher.finalize(out);
  return out;
}

void blake3_derive_key(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 hasher = Blake3::derive_key(context);
  hasher.update(material);
  hasher.finalize(out);
}

}  // namespace skarn::encoding
