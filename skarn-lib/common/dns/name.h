#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

// Domain names as DNS messages carry them: a sequence of labels of raw
// bytes (at most 63 each, at most 255 bytes on the wire in all).
namespace skarn::dns::wire {

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;  // wire form, root byte included

class Name {
 public:
  // The root name ".".
  Name() = default;
  Name(const Name& other) { assign(other.data(), other.size_); }
  Name(Name&& other) noexcept;
  Name& operator=(const Name& other);
  Name& operator=(Name&& other) noexcept;
  ~Name() = default;

  // "example.com", "example.com." and "." (the root). Labels are taken as
  // written (no escapes); an empty label inside the name, a label longer
  // than 63 bytes or a name longer than 255 wire bytes is refused.
  static Result<Name> from_text(std::string_view text);
  // From labels already split; the same limits.
  static Result<Name> from_labels(std::vector<std::string> labels);
  // From the uncompressed wire form without its root byte: each label's
  // length byte, then its bytes. The same limits, and no length byte may
  // claim more than is left.
  static Result<Name> from_wire(std::string_view labels);

  // The labels one after the other, without copying.
  class LabelIterator {
   public:
    explicit LabelIterator(const char* at) : at_(at) {}
    std::string_view operator*() const { return {at_ + 1, static_cast<unsigned char>(*at_)}; }
    LabelIterator& operator++() {
      at_ += 1 + static_cast<unsigned char>(*at_);
      return *this;
    }
    bool operator==(const LabelIterator& other) const { return at_ == other.at_; }

   private:
    const char* at_;
  };
  struct Labels {
    LabelIterator first, last;
    LabelIterator begin() const { return first; }
    LabelIterator end() const { return last; }
    bool empty() const { return first == last; }
    std::string_view front() const { return *first; }
  };
  Labels labels() const { return {LabelIterator(data()), LabelIterator(data() + size_)}; }

  bool is_root() const { return size_ == 0; }
  // Bytes of the uncompressed wire form, the final root byte included.
  std::size_t wire_length() const { return size_ + 1u; }
  // The uncompressed wire form without the root byte (see from_wire).
  std::string_view wire() const { return {data(), size_}; }

  // Fully qualified text, "example.com." ("." for the root). Bytes that
  // would be ambiguous ('.', '\\') or are not printable are escaped as
  // "\." / "\\" / "\DDD".
  std::string to_text() const;
  // The text without its trailing dot ("" for the root): how logs and
  // name-matching show a query name.
  std::string to_text_no_dot() const;
  // to_text_no_dot into `out` (replacing what it held), so a caller that
  // keeps one buffer builds the text without allocating.
  void to_text_no_dot(std::string& out) const;

  // Names compare without regard to ASCII case.
  bool operator==(const Name& other) const;

 private:
  // Most names fit in place, so copying a message's names allocates nothing.
  static constexpr std::size_t kInline = 54;

  const char* data() const { return heap_ ? heap_.get() : inline_; }
  void assign(const char* bytes, std::size_t size);

  std::unique_ptr<char[]> heap_;  // only for a name longer than kInline
  std::uint8_t size_ = 0;         // bytes of the wire form without the root byte
  char inline_[kInline];
};

}  // namespace skarn::dns::wire
