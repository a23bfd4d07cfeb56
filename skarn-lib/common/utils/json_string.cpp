/*
 * Writes JSON strings and numbers either onto a std::string or through the JsonText cursor. Both
 * string writers scan the text first: plain ASCII is copied between quotes, and text with any
 * other byte, valid UTF-8 included, goes through the JSON library.
 */
#include "skarn-lib/common/utils/json_string.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace skarn::utils {

namespace {

bool plain_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

// Rare: escapes and the UTF-8 check as the JSON library writes them.
std::string escaped(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!plain_text(text)) {
    out += escaped(text);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_json_number(std::string& out, std::uint64_t n) {
  // Twenty characters hold the longest value, 18446744073709551615, so to_chars cannot run out of
  // room.
  char text[20];
  out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

void JsonText::string(std::string_view text) {
  if (!plain_text(text)) {
    raw(escaped(text));
    return;
  }
  char* at = room(text.size() + 2);
  at[0] = '"';
  std::memcpy(at + 1, text.data(), text.size());
  at[text.size() + 1] = '"';
  at_ += text.size() + 2;
}

void JsonText::number(std::uint64_t n) {
  char* at = room(20);
  at_ += static_cast<std::size_t>(std::to_chars(at, at + 20, n).ptr - at);
}

// At least doubles the string; an empty one asked for 20 bytes becomes 4116. The resize may move
// the buffer, so pointers from an earlier room() are then invalid.
void JsonText::grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, at_ + n + 4096)); }

}  // namespace skarn::utils
