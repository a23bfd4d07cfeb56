#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::tls {

// One "-----BEGIN <label>-----" ... "-----END <label>-----" block of a PEM
// text. `der` holds the decoded body, or the reason it could not be decoded
// (a broken base64 body, a missing or mismatched END line).
struct PemSection {
  std::string label;
  Result<std::vector<uint8_t>> der;
};

// The PEM blocks of a text in order; text outside blocks is ignored.
std::vector<PemSection> pem_sections(std::string_view text);

// True when the text holds PEM content rather than naming a file.
inline bool looks_like_pem(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos;
}

// Reads a whole file as text; the error keeps the file error's code.
Result<std::string> read_text_file(const std::string& path);

}  // namespace skarn::tls
