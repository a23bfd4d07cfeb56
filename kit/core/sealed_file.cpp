/*
 * Writing seals the plaintext and puts a five-byte header in front. Reading checks that header
 * before it tries the key, so a foreign file is told apart from a wrong key.
 */
#include "kit/core/sealed_file.h"

#include "kit/core/crypto.h"
#include "kit/core/tagged.h"

namespace kit {
namespace {

constexpr std::string_view kMagic = "CVSF";
constexpr std::uint8_t kVersion = 1;

// Files already written open only while this text stays the same, byte for byte.
std::string context_of(std::string_view relative) { return "corvane sealed file v1 " + std::string(relative); }

}  // namespace

Result<void> write_sealed_file(const AppGroupRoot& root, std::string_view relative, ByteView key,
                               ByteView plaintext) {
  KIT_TRY(auto sealed, seal(key, plaintext, context_of(relative)));
  ByteWriter out;
  out.raw(kMagic);
  out.u8(kVersion);
  out.raw(sealed);
  return root.write_file(relative, out.bytes());
}

Result<std::optional<Bytes>> read_sealed_file(const AppGroupRoot& root, std::string_view relative, ByteView key) {
  KIT_TRY(auto bytes, root.read_file(relative));
  if (!bytes) return std::optional<Bytes>{};
  // The size test must come first: it keeps the reads of bytes 0 to 4 in bounds.
  if (bytes->size() < kMagic.size() + 1 || to_string(ByteView(*bytes).first(4)) != kMagic ||
      (*bytes)[4] != kVersion) {
    return malformed("the file " + std::string(relative) + " is not a sealed file");
  }
  KIT_TRY(auto plain, open_sealed(key, ByteView(*bytes).subspan(5), context_of(relative)));
  return std::optional<Bytes>(std::move(plain));
}

}  // namespace kit
