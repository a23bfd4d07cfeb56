#pragma once

#include <cstddef>
#include <string_view>

namespace skarn::app::router {

// Given a name that ends with a suffix of `suffix_size` bytes: the name is
// that suffix, or has a "." right before it.
inline bool ends_at_label(std::string_view host, std::size_t suffix_size) {
  return host.size() == suffix_size || host[host.size() - suffix_size - 1] == '.';
}

// The name equals the suffix, or ends with "." and the suffix.
inline bool has_domain_suffix(std::string_view host, std::string_view suffix) {
  return host.ends_with(suffix) && ends_at_label(host, suffix.size());
}

}  // namespace skarn::app::router
