#pragma once

#include <cstddef>
#include <cstdint>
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

  // "example.com", "example.com." and "." (the root). Labels are taken as
  // written (no escapes); an empty label inside the name, a label longer
  // than 63 bytes or a name longer than 255 wire bytes is refused.
  static Result<Name> from_text(std::string_view text);
  // From labels already split; the same limits.
  static Result<Name> from_labels(std::vector<std::string> labels);

  const std::vector<std::string>& labels() const { return labels_; }
  bool is_root() const { return labels_.empty(); }
  // Bytes of the uncompressed wire form, the final root byte included.
  std::size_t wire_length() const;

  // Fully qualified text, "example.com." ("." for the root). Bytes that
  // would be ambiguous ('.', '\\') or are not printable are escaped as
  // "\." / "\\" / "\DDD".
  std::string to_text() const;
  // The text without its trailing dot ("" for the root): how logs and
  // name-matching show a query name.
  std::string to_text_no_dot() const;

  // Names compare without regard to ASCII case.
  bool operator==(const Name& other) const;

 private:
  explicit Name(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  std::vector<std::string> labels_;
};

}  // namespace skarn::dns::wire
