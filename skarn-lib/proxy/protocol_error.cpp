/*
 * Turns fixed protocol texts, with an optional number, into error codes that fit one int, and back
 * into messages. make() gets the text's slot from a process-wide table and packs it with the
 * number; message() unpacks both and looks the text up again. Slots follow the order of first use,
 * so a raw code means nothing outside the running process.
 */
#include "skarn-lib/proxy/protocol_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

namespace skarn::proxy {
namespace {

// The code packs the text's slot (high 8 bits, from 1) and the value plus
// one (low 24 bits; 0 means no value).
constexpr int kValueBits = 24;
constexpr std::uint32_t kValueMask = (1u << kValueBits) - 1;

class ProtocolTexts {
 public:
  // Content is compared as well as the address, so equal literals from different translation units
  // share a slot. Counting from 1 keeps the packed code non-zero, as 0 would read as success.
  int slot_of(const char* text) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count_; ++i)
      if (texts_[i] == text || std::string_view(texts_[i]) == text) return i + 1;
    // A program with more fixed protocol texts than slots is a build fault.
    if (count_ == static_cast<int>(texts_.size())) std::abort();
    texts_[count_] = text;
    return ++count_;
  }
  const char* text_of(int slot) {
    std::lock_guard lock(mutex_);
    return slot >= 1 && slot <= count_ ? texts_[slot - 1] : "protocol error";
  }

 private:
  std::mutex mutex_;
  std::array<const char*, 255> texts_{};
  int count_ = 0;
};

ProtocolTexts& texts() {
  static ProtocolTexts t;
  return t;
}

class ProtocolErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "skarn.protocol"; }
  std::string message(int ev) const override {
    // From slot 128 on the int is negative; shifting it as unsigned keeps sign bits out of the
    // slot.
    const auto code = static_cast<std::uint32_t>(ev);
    const char* text = texts().text_of(static_cast<int>(code >> kValueBits));
    const std::uint32_t value = code & kValueMask;
    // Code 0x01000002 is slot 1 with the number 2 - 1 = 1; a given 0 is stored as 1, so it differs
    // from no number.
    if (value == 0) return text;
    const std::string_view t(text);
    const auto at = t.find("{}");
    if (at == std::string_view::npos) return fmt::format("{}{}", t, value - 1);
    return fmt::format("{}{}{}", t.substr(0, at), value - 1, t.substr(at + 2));
  }
};

const ProtocolErrorCategory& category() {
  static ProtocolErrorCategory c;
  return c;
}

ErrorCode make(const char* text, std::uint32_t value_plus_one) {
  const auto slot = static_cast<std::uint32_t>(texts().slot_of(text));
  return ErrorCode(static_cast<int>((slot << kValueBits) | (value_plus_one & kValueMask)), category());
}

}  // namespace

ErrorCode protocol_error(const char* text) { return make(text, 0); }

ErrorCode protocol_error(const char* text, std::uint32_t value) {
  // The clamp leaves room for the plus one: without it 0xFFFFFF would become 0x1000000, which the
  // mask cuts to 0, no value.
  return make(text, std::min(value, kValueMask - 1) + 1);
}

}  // namespace skarn::proxy
