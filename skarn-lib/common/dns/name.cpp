/*
 * Builds, copies, compares and prints domain names held as one run of bytes, each label behind its
 * length byte and without the closing root byte. The builders validate first and then hand the
 * bytes to assign, which uses the in-place buffer for up to 54 bytes and the heap above that.
 * Whether heap_ is set decides where the bytes are read from, so heap_ and size_ must change
 * together.
 */
#include "skarn-lib/common/dns/name.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace skarn::dns::wire {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

SkarnError label_too_long() {
  return SkarnError::dns(fmt::format("invalid domain name: label longer than {} bytes", kMaxLabelLength));
}
SkarnError name_too_long() {
  return SkarnError::dns(fmt::format("invalid domain name: longer than {} bytes", kMaxNameLength));
}

}  // namespace

// The source is left as the root. Its heap buffer is gone, so a kept size would make a moved-from
// long name read past its in-place buffer.
Name::Name(Name&& other) noexcept : heap_(std::move(other.heap_)), size_(other.size_) {
  if (!heap_) std::memcpy(inline_, other.inline_, size_);
  other.size_ = 0;
}

Name& Name::operator=(const Name& other) {
  if (this != &other) assign(other.data(), other.size_);
  return *this;
}

Name& Name::operator=(Name&& other) noexcept {
  if (this == &other) return *this;
  // Frees the old buffer and leaves heap_ null when the source is short, which the test below
  // relies on to copy the in-place bytes.
  heap_ = std::move(other.heap_);
  size_ = other.size_;
  if (!heap_) std::memcpy(inline_, other.inline_, size_);
  other.size_ = 0;
  return *this;
}

// Both branches copy before they drop or replace heap_, so the bytes may lie in this name's own
// buffer. The builders keep size within 254, which the one-byte size_ can hold.
void Name::assign(const char* bytes, std::size_t size) {
  if (size <= kInline) {
    std::memmove(inline_, bytes, size);
    heap_.reset();
  } else {
    auto copy = std::make_unique<char[]>(size);
    std::memcpy(copy.get(), bytes, size);
    heap_ = std::move(copy);
  }
  size_ = static_cast<std::uint8_t>(size);
}

// The checks every way of building a name shares, in the order they are
// reported: each label first, then the whole length.
static Result<void> check_name_labels(const auto& labels) {
  // Starts at 1 for the root byte: example.com counts 1 + 8 + 4 = 13.
  std::size_t total = 1;
  for (const auto& label : labels) {
    if (label.empty()) return SkarnError::dns("invalid domain name: empty label");
    if (label.size() > kMaxLabelLength) return label_too_long();
    total += 1 + label.size();
  }
  if (total > kMaxNameLength) return name_too_long();
  return {};
}

Result<Name> Name::from_labels(std::vector<std::string> labels) {
  SKARN_TRY_VOID(check_name_labels(labels));
  std::string wire;
  for (const auto& label : labels) {
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
  }
  Name name;
  name.assign(wire.data(), wire.size());
  return name;
}

Result<Name> Name::from_wire(std::string_view labels) {
  // Unlike check_name_labels, this tests the total first, so an over-long input reports its length
  // even if a label is broken too.
  if (labels.size() + 1 > kMaxNameLength) return name_too_long();
  for (std::size_t at = 0; at < labels.size();) {
    const auto length = static_cast<unsigned char>(labels[at]);
    if (length == 0) return SkarnError::dns("invalid domain name: empty label");
    if (length > kMaxLabelLength) return label_too_long();
    // LabelIterator follows the length bytes without checks, so a label that claims too much would
    // send it past the end.
    if (at + 1 + length > labels.size()) return SkarnError::dns("invalid domain name: truncated label");
    at += 1 + length;
  }
  Name name;
  name.assign(labels.data(), labels.size());
  return name;
}

Result<Name> Name::from_text(std::string_view text) {
  if (text.empty()) return SkarnError::dns("invalid domain name: empty");
  if (text == ".") return Name();
  // Just one dot goes, so "a.." still ends in an empty label and is refused.
  if (text.back() == '.') text.remove_suffix(1);
  // Split at the dots without copying; at most 128 labels fit the limit,
  // so a longer list is refused by the length check anyway.
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  SKARN_TRY_VOID(check_name_labels(labels));
  // The check above caps the total at 255 with the root byte, so at most 254 bytes are written
  // here.
  char wire[kMaxNameLength];
  std::size_t size = 0;
  for (std::string_view label : labels) {
    wire[size] = static_cast<char>(label.size());
    std::memcpy(wire + size + 1, label.data(), label.size());
    size += 1 + label.size();
  }
  Name name;
  name.assign(wire, size);
  return name;
}

namespace {

void append_text(const Name& name, std::string& out) {
  if (name.is_root()) {
    out.push_back('.');
    return;
  }
  for (std::string_view label : name.labels()) {
    // Most labels need no escape: they go in whole.
    if (std::all_of(label.begin(), label.end(), [](char ch) {
          const auto c = static_cast<unsigned char>(ch);
          return c >= 0x21 && c <= 0x7e && c != '.' && c != '\\';
        })) {
      out.append(label);
      out.push_back('.');
      continue;
    }
    for (char ch : label) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c < 0x21 || c > 0x7e) {
        out += fmt::format("\\{:03}", c);
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('.');
  }
}

}  // namespace

std::string Name::to_text() const {
  std::string out;
  // Dots replace length bytes one for one, so text without escapes fits: 12 bytes for
  // "example.com." and one for the root.
  out.reserve(size_ + 1);
  append_text(*this, out);
  return out;
}

std::string Name::to_text_no_dot() const {
  std::string text;
  to_text_no_dot(text);
  return text;
}

void Name::to_text_no_dot(std::string& out) const {
  out.clear();
  // The loop below strips all closing dots, which also turns the root's "." into empty text.
  append_text(*this, out);
  while (!out.empty() && out.back() == '.') out.pop_back();
}

// Length bytes are at most 63, below 'A': lowering the whole wire form
// touches only label bytes.
bool Name::operator==(const Name& other) const {
  return size_ == other.size_ &&
         std::equal(data(), data() + size_, other.data(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace skarn::dns::wire
