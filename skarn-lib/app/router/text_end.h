#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace skarn::app::router {

// A text compared with the end of names, up to sixteen bytes of it as one
// or two eight-byte words instead of a memcmp call; a longer text, an
// empty one, or a name shorter than eight bytes is compared byte by byte.
// Keeps a view of the text, which must outlive it.
class TextEnd {
 public:
  TextEnd() = default;
  explicit TextEnd(std::string_view text);

  std::size_t size() const { return text_.size(); }
  // The name ends with the text.
  bool ends(std::string_view name) const {
    const std::size_t size = text_.size();
    if (name.size() < size) return false;
    if (size == 0 || size > kWords * sizeof(uint64_t) || name.size() < sizeof(uint64_t)) return name.ends_with(text_);
    const char* end = name.data() + name.size();
    if ((word(end - sizeof(uint64_t)) & tail_mask_) != tail_) return false;
    return size <= sizeof(uint64_t) || word(end - size) == head_;
  }

 private:
  static constexpr std::size_t kWords = 2;
  static uint64_t word(const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  }

  std::string_view text_;
  uint64_t tail_ = 0;       // the last eight bytes (right-aligned under the mask when fewer)
  uint64_t tail_mask_ = 0;  // the bytes of the last word that belong to the text
  uint64_t head_ = 0;       // the first eight bytes, when there are more than eight
};

}  // namespace skarn::app::router
