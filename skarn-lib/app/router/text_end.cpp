#include "skarn-lib/app/router/text_end.h"

#include <algorithm>
#include <array>

namespace skarn::app::router {

TextEnd::TextEnd(std::string_view text) : text_(text) {
  if (text.empty() || text.size() > kWords * sizeof(uint64_t)) return;
  // The last bytes right-aligned in a word, as they sit at a name's end.
  const std::size_t last = std::min(text.size(), sizeof(uint64_t));
  std::array<char, sizeof(uint64_t)> tail{};
  std::array<unsigned char, sizeof(uint64_t)> mask{};
  std::memcpy(tail.data() + tail.size() - last, text.data() + text.size() - last, last);
  std::fill(mask.end() - static_cast<std::ptrdiff_t>(last), mask.end(), 0xff);
  std::memcpy(&tail_, tail.data(), sizeof tail_);
  std::memcpy(&tail_mask_, mask.data(), sizeof tail_mask_);
  if (text.size() > sizeof(uint64_t)) head_ = word(text.data());
}

}  // namespace skarn::app::router
