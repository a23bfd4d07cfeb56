#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::encoding {

// Which base64 flavour (RFC 4648): the standard alphabet with "=" padding,
// or the URL-safe alphabet ("-" and "_") with no padding at all.
enum class Base64Alphabet { Standard, UrlSafeNoPad };

std::string encode_base64(std::span<const uint8_t> data,
                          Base64Alphabet alphabet = Base64Alphabet::Standard);
std::string encode_base64(std::string_view data,
                          Base64Alphabet alphabet = Base64Alphabet::Standard);

// Strict decoding: no white space, only the flavour's alphabet, padding
// exactly as the flavour demands (Standard: required to a multiple of 4;
// UrlSafeNoPad: refused), and the unused low bits of the last symbol must
// be zero so that every text has one decoding. The error's text describes
// the fault, e.g. "invalid symbol '=' at offset 42".
Result<std::vector<uint8_t>> decode_base64(std::string_view text,
                                           Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace skarn::encoding
