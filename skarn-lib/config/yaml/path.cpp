/*
 * Turns a Path into text by following parent links from the innermost step outwards, then printing
 * them in reverse.
 */
#include "skarn-lib/config/yaml/path.h"

#include <vector>

namespace skarn::config::yaml {

std::string Path::to_string() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr && !p->is_root(); p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->kind_ == Kind::Index) {
      out += '[';
      out += std::to_string(p->index_);
      out += ']';
    } else {
      // Only a leading key goes without a dot; one after an index gets it: "a[0].b".
      if (!out.empty()) out += '.';
      out += p->key_;
    }
  }
  return out;
}

}  // namespace skarn::config::yaml
