#include "skarn-lib/common/dns/name.h"

#include <fmt/format.h>

#include <algorithm>

namespace skarn::dns::wire {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

Result<Name> Name::from_labels(std::vector<std::string> labels) {
  std::size_t total = 1;
  for (const auto& label : labels) {
    if (label.empty()) return SkarnError::dns("invalid domain name: empty label");
    if (label.size() > kMaxLabelLength)
      return SkarnError::dns(fmt::format("invalid domain name: label longer than {} bytes", kMaxLabelLength));
    total += 1 + label.size();
  }
  if (total > kMaxNameLength)
    return SkarnError::dns(fmt::format("invalid domain name: longer than {} bytes", kMaxNameLength));
  return Name(std::move(labels));
}

Result<Name> Name::from_text(std::string_view text) {
  if (text.empty()) return SkarnError::dns("invalid domain name: empty");
  if (text == ".") return Name();
  if (text.back() == '.') text.remove_suffix(1);
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    labels.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return from_labels(std::move(labels));
}

std::size_t Name::wire_length() const {
  std::size_t total = 1;
  for (const auto& label : labels_) total += 1 + label.size();
  return total;
}

std::string Name::to_text() const {
  if (labels_.empty()) return ".";
  std::string out;
  for (const auto& label : labels_) {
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
  return out;
}

std::string Name::to_text_no_dot() const {
  std::string text = to_text();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool Name::operator==(const Name& other) const {
  return labels_.size() == other.labels_.size() &&
         std::equal(labels_.begin(), labels_.end(), other.labels_.begin(), label_equal);
}

}  // namespace skarn::dns::wire
