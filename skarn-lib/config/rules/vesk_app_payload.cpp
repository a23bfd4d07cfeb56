/*
 * Splits a payload at its first semicolon into a bundle name and a path, and accepts it only if
 * both sides pass their checks. The path is percent-decoded first, so the checks see the bytes
 * that will be stored. The bundle is taken as written, without decoding.
 */
#include "skarn-lib/config/rules/vesk_app_payload.h"

#include "skarn-lib/common/utils/hex.h"

#include <re2/re2.h>

#include <string>

namespace skarn::config {

namespace {

constexpr size_t kMaxPartBytes = 512;

// "%XX" becomes the byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is copied as it stands.
    // "%20" gives 2 * 16 + 0 = 32, a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = utils::hex_digit_value(text[i + 1]);
      int lo = utils::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Decodes UTF-8 into code points; false on any malformed sequence.
bool for_each_code_point(std::string_view s, auto&& visit) {
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (b0 < 0x80) { cp = b0; len = 1; }
    else if ((b0 & 0xe0) == 0xc0) { cp = b0 & 0x1f; len = 2; }
    else if ((b0 & 0xf0) == 0xe0) { cp = b0 & 0x0f; len = 3; }
    else if ((b0 & 0xf8) == 0xf0) { cp = b0 & 0x07; len = 4; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the sequence length: the bytes C0 80 decode to 0, which is below the
    // two-byte minimum of 0x80, and are refused.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    visit(cp);
    i += len;
  }
  return true;
}

// An empty name passes here; the caller decides whether the other side makes up for it.
bool valid_bundle(std::string_view bundle) {
  // Letters and digits of any script, '-', '.', '_'.
  static const re2::RE2 kBundle(R"(^[\p{L}\p{N}._\-]*$)");
  if (bundle.size() > kMaxPartBytes) return false;
  if (!bundle.empty() && (bundle.front() == '.' || bundle.back() == '.')) return false;
  return re2::RE2::FullMatch(re2::StringPiece(bundle.data(), bundle.size()), kBundle);
}

// The path must not be empty, because front() and back() are read without a check. The caller
// tests that first.
bool valid_path(const std::string& path) {
  if (path.size() > kMaxPartBytes) return false;
  if (path.front() != '/' || path == "/" || path.back() == '/') return false;
  bool control = false;
  bool utf8 = for_each_code_point(path, [&](uint32_t cp) {
    // Covers the ASCII control characters, DEL and the range U+0080 to U+009F.
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) control = true;
  });
  return utf8 && !control;
}

}  // namespace

std::optional<rule::VeskApp> parse_vesk_app_payload(std::string_view payload) {
  auto semicolon = payload.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view bundle = payload.substr(0, semicolon);
  std::string path = percent_decode(payload.substr(semicolon + 1));
  if (!for_each_code_point(path, [](uint32_t) {})) return std::nullopt;
  if (!valid_bundle(bundle)) return std::nullopt;
  if (path.empty()) {
    if (bundle.empty()) return std::nullopt;
  } else if (!valid_path(path)) {
    return std::nullopt;
  }
  rule::VeskApp app;
  if (!bundle.empty()) app.bundle_id = std::string(bundle);
  if (!path.empty()) app.path = std::move(path);
  return app;
}

}  // namespace skarn::config
