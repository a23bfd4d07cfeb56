#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace skarn::utils {

// Appends `text` as a JSON string literal; bytes that are not UTF-8 become
// U+FFFD. Views that write their JSON straight into one buffer use it.
void append_json_string(std::string& out, std::string_view text);
// Appends `n` in decimal.
void append_json_number(std::string& out, std::uint64_t n);

// Writes JSON text onto the end of a string through a cursor: the string is
// grown in large steps and each piece is a plain copy, so a document of
// thousands of small values costs no per-piece bookkeeping of the string's.
// The string has its final size once finish() ran (the destructor runs it).
class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out), at_(out.size()) {}
  // Writes from `at` on, over what the string already holds past it: a
  // buffer kept between documents is written again without being cleared
  // and grown (and so zeroed) anew.
  JsonText(std::string& out, std::size_t at) : out_(out), at_(at) {}
  ~JsonText() { finish(); }
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  // Room for `n` more bytes at the cursor; advance() then moves past what
  // was written there.
  char* room(std::size_t n) {
    if (at_ + n > out_.size()) grow(n);
    return out_.data() + at_;
  }
  void advance(std::size_t n) { at_ += n; }
  // Grows the string once for about `n` more bytes.
  void reserve(std::size_t n) { room(n); }

  void raw(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  void raw(char c) {
    *room(1) = c;
    ++at_;
  }
  // A string literal, escaped as append_json_string does.
  void string(std::string_view text);
  void number(std::uint64_t n);
  void finish() { out_.resize(at_); }

 private:
  void grow(std::size_t n);

  std::string& out_;
  std::size_t at_;
};

}  // namespace skarn::utils
