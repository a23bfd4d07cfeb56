// The text decoders: base64 (both flavours), base32, percent escapes,
// UTF-8 validation, UUIDs and PEM blocks. What decodes must encode back to
// the same text where the decoder is strict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/common/encoding/base32.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/encoding/percent.h"
#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/common/tls/pem.h"

namespace enc = skarn::encoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {enc::Base64Alphabet::Standard, enc::Base64Alphabet::UrlSafeNoPad}) {
    auto bytes = enc::decode_base64(text, alphabet);
    if (bytes && enc::encode_base64(*bytes, alphabet) != text) std::abort();
  }
  (void)enc::decode_base32(text);
  if (auto decoded = enc::percent_decode(text); decoded && !enc::is_valid_utf8(*decoded)) {
    std::abort();
  }
  if (auto uuid = enc::Uuid::parse(text); uuid) {
    if (enc::Uuid::parse(uuid->to_string()).value() != *uuid) std::abort();
  }
  (void)skarn::tls::pem_sections(text);
  return 0;
}
