/*
 * Hashes input of any length with BLAKE3 by cutting it into 1024-byte chunks of 64-byte blocks and
 * joining the chunk results in a binary tree. update() holds back the last full block or chunk
 * until more input comes, because finalize() must flag the final one differently. Closed chunks go
 * to push_chunk_cv(), which keeps the finished left subtrees on a stack; finalize() folds that
 * stack from the top down and expands the root. The modes share this path and differ just in the
 * starting key words and the mode flag.
 */
#include "skarn-lib/common/encoding/blake3.h"

#include <algorithm>
#include <cstring>

namespace skarn::encoding {
namespace {

constexpr std::array<uint32_t, 8> kBlake3Iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Entry i names the old position of the word that moves to position i for the next round.
constexpr std::size_t kBlake3Permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// The values are separate bits because one compression can carry several, such as start, end and
// root for a message of one block.
enum : uint32_t {
  kBlake3ChunkStart = 1,
  kBlake3ChunkEnd = 2,
  kBlake3Parent = 4,
  kBlake3Root = 8,
  kBlake3KeyedHash = 16,
  kBlake3DeriveKeyContext = 32,
  kBlake3DeriveKeyMaterial = 64,
};

constexpr std::size_t kBlake3ChunkLen = 1024;

using Blake3Words8 = std::array<uint32_t, 8>;
using Blake3Words16 = std::array<uint32_t, 16>;

// n must lie in 1 to 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline uint32_t blake3_rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void blake3_g(Blake3Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = blake3_rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = blake3_rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = blake3_rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = blake3_rotr(s[b] ^ s[c], 7);
}

// Mixes one block into the chaining value. The first eight result words are the next chaining
// value; all sixteen are used when the root gives output.
Blake3Words16 blake3_compress(const Blake3Words8& cv, const Blake3Words16& block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Blake3Words16 s = {cv[0],     cv[1],     cv[2],     cv[3],
               cv[4],     cv[5],     cv[6],     cv[7],
               kBlake3Iv[0], kBlake3Iv[1], kBlake3Iv[2], kBlake3Iv[3],
               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  Blake3Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    // Four calls mix the columns of the 4 by 4 state, then four mix its diagonals.
    blake3_g(s, 0, 4, 8, 12, m[0], m[1]);
    blake3_g(s, 1, 5, 9, 13, m[2], m[3]);
    blake3_g(s, 2, 6, 10, 14, m[4], m[5]);
    blake3_g(s, 3, 7, 11, 15, m[6], m[7]);
    blake3_g(s, 0, 5, 10, 15, m[8], m[9]);
    blake3_g(s, 1, 6, 11, 12, m[10], m[11]);
    blake3_g(s, 2, 7, 8, 13, m[12], m[13]);
    blake3_g(s, 3, 4, 9, 14, m[14], m[15]);
    // The order of the message words after the seventh round would not be used, so the last
    // permutation is skipped.
    if (round < 6) {
      Blake3Words16 permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kBlake3Permutation[i]];
      m = permuted;
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // This must come before the next line, which overwrites the upper word that is needed here.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Blake3Words16 blake3_block_words(const uint8_t* bytes) {
  Blake3Words16 w;
  for (std::size_t i = 0; i < 16; ++i) {
    // Builds little-endian words from bytes, so the result does not depend on the machine's byte
    // order or on alignment.
    w[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
           uint32_t(bytes[4 * i + 3]) << 24;
  }
  return w;
}

Blake3Words8 blake3_first8(const Blake3Words16& w) {
  Blake3Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// The last compression of a node, kept open so that it can give either a
// chaining value or, as the root, any number of output bytes.
struct Blake3Output {
  Blake3Words8 cv;
  Blake3Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Blake3Words8 chaining_value() const { return blake3_first8(blake3_compress(cv, block, counter, block_len, flags)); }

  // Repeats the last compression with a rising counter, 64 bytes each time: 131 bytes take three
  // compressions, and the third gives 3 bytes. A shorter output is a prefix of a longer one.
  void root_bytes(std::span<uint8_t> out) const {
    uint64_t block_counter = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      const Blake3Words16 w = blake3_compress(cv, block, block_counter++, block_len, flags | kBlake3Root);
      for (std::size_t i = 0; i < 16 && at < out.size(); ++i) {
        for (int b = 0; b < 4 && at < out.size(); ++b) out[at++] = static_cast<uint8_t>(w[i] >> (8 * b));
      }
    }
  }
};

// A parent's block is the left and right chaining values, 32 bytes each. It starts from the key
// words with counter 0, whatever its place in the tree.
Blake3Output blake3_parent_output(const Blake3Words8& left, const Blake3Words8& right, const Blake3Words8& key, uint32_t flags) {
  Blake3Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Blake3Output{key, block, 0, 64, flags | kBlake3Parent};
}

Blake3Words8 blake3_key_words(std::span<const uint8_t, 32> key) {
  // blake3_block_words() reads 64 bytes, so the 32-byte key is padded and the first eight words
  // are kept.
  uint8_t padded[64] = {};
  std::memcpy(padded, key.data(), 32);
  return blake3_first8(blake3_block_words(padded));
}

}  // namespace

Blake3::Blake3() : Blake3(kBlake3Iv, 0) {}

// Chunk::cv has no initial value of its own, so it must be set here before the first compression.
Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) { chunk_.cv = key; }

Blake3 Blake3::keyed(std::span<const uint8_t, 32> key) { return Blake3(blake3_key_words(key), kBlake3KeyedHash); }

// Works in two passes: the context is hashed under its own flag, and that digest becomes the key
// for the material given later. The different flags keep the two passes apart.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kBlake3Iv, kBlake3DeriveKeyContext);
  context_hasher.update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  std::array<uint8_t, 32> context_key;
  context_hasher.finalize(context_key);
  return Blake3(blake3_key_words(context_key), kBlake3DeriveKeyMaterial);
}

// The stack holds one entry for each one bit of the chunk count. For total_chunks 4 (binary 100),
// the new value joins chunk 3, then the pair of chunks 1 and 2, and one entry remains. The count
// must not be 0, or the loop would not end.
void Blake3::push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    // The popped value covers earlier input and so must be the left child.
    cv = blake3_parent_output(stack_[--stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.length() == kBlake3ChunkLen) {
      // More input follows, so this chunk is not the root.
      const uint32_t start = chunk_.blocks_done == 0 ? kBlake3ChunkStart : 0;
      const Blake3Words8 cv = Blake3Output{chunk_.cv, blake3_block_words(chunk_.block.data()), chunk_.counter,
                                     static_cast<uint32_t>(chunk_.block_len), flags_ | start | kBlake3ChunkEnd}
                            .chaining_value();
      const uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = Chunk{};
      // Each chunk starts afresh from the key words; just the counter carries on, which ties a
      // chunk to its position.
      chunk_.cv = key_;
      chunk_.counter = total;
    }
    // A full block is compressed once more input is known to follow, because the chunk's last
    // block needs the end flag.
    if (chunk_.block_len == 64) {
      const uint32_t start = chunk_.blocks_done == 0 ? kBlake3ChunkStart : 0;
      chunk_.cv = blake3_first8(blake3_compress(chunk_.cv, blake3_block_words(chunk_.block.data()), chunk_.counter, 64, flags_ | start));
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
      // A short last block must be padded with zeros, so bytes of the previous block may not stay
      // behind.
      chunk_.block.fill(0);
    }
    const std::size_t take = std::min(64 - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len += take;
    input = input.subspan(take);
  }
}

// Works on copies, with the open chunk as the rightmost node. With empty input this is a zero
// block of length 0. With exactly 1024 bytes the stack is empty and the chunk itself is the root.
void Blake3::finalize(std::span<uint8_t> out) const {
  const uint32_t start = chunk_.blocks_done == 0 ? kBlake3ChunkStart : 0;
  Blake3Output output{chunk_.cv, blake3_block_words(chunk_.block.data()), chunk_.counter,
                      static_cast<uint32_t>(chunk_.block_len), flags_ | start | kBlake3ChunkEnd};
  // The top entry is the nearest left neighbour, so the fold goes from small subtrees to large
  // ones. The root flag is added after the loop, by root_bytes().
  for (std::size_t remaining = stack_len_; remaining > 0; --remaining) {
    output = blake3_parent_output(stack_[remaining - 1], output.chaining_value(), key_, flags_);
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
