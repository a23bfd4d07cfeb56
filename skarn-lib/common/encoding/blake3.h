#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace skarn::encoding {

// BLAKE3 in its three modes (hash, keyed hash, key derivation), with
// output of any length. Portable code, one compression at a time: meant for
// keys and short messages, not for bulk data.
class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  // Keyed hashing with a 32-byte key.
  static Blake3 keyed(std::span<const uint8_t, 32> key);
  // Key derivation: the context string picks the derived key's purpose;
  // the key material is then given with update().
  static Blake3 derive_key(std::string_view context);

  void update(std::span<const uint8_t> input);
  // Writes out.size() bytes of output; the hasher itself is not changed,
  // so more input may follow.
  void finalize(std::span<uint8_t> out) const;

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    std::size_t block_len = 0;
    std::size_t blocks_done = 0;
    std::size_t length() const { return blocks_done * 64 + block_len; }
  };
  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  Chunk chunk_;
  // Chaining values of finished subtrees; 54 levels cover 2^64 bytes.
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

using Blake3Digest = std::array<uint8_t, 32>;

Blake3Digest blake3_hash(std::span<const uint8_t> input);
// The derive-key mode over `material`, out.size() bytes.
void blake3_derive_key(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace skarn::encoding
