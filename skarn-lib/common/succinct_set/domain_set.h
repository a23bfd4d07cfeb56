#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skarn {

template <typename T>
class StringTrie;

// A read-only set of domain patterns stored as a succinct trie of the
// patterns' characters in reverse order (so "+.site.test" is the key
// "tset.etis.+"). Nodes are numbered breadth-first from the root (node 0);
// `label_bitmap` holds, node after node, one 0 bit per outgoing label and a
// 1 bit that closes the node; `labels` holds the labels in the order of the
// 0 bits; bit k of `leaves` says that node k ends a stored key. Bit i of a
// bitmap is bit i % 64 of word i / 64.
//
// Two label bytes are wildcards when a host is looked up: "+" matches
// whatever is left of the host, "*" exactly one domain label. A set costs
// about two bits per trie edge plus one byte per label, and a lookup does
// not allocate.
class DomainSet {
 public:
  // The empty set: it contains nothing, not even the empty host.
  DomainSet() = default;

  // A set of the given patterns ("site.test", "+.site.test", "*.site.test");
  // duplicates are ignored, and an empty list gives the empty set.
  static DomainSet from_patterns(std::vector<std::string> patterns);
  // The same from keys already reversed ("tset.etis.+").
  static DomainSet from_keys(std::vector<std::string> keys);

  // A set of the trie's entries. A leading-dot entry (".site.test") becomes
  // "+.site.test"; with the plain name that a "+" insertion also made, the
  // set then covers what the trie covers.
  template <typename T>
  static DomainSet from_trie(const StringTrie<T>& trie);

  // A set over arrays made elsewhere (a rule-set file). The arrays are
  // taken as they are; lookups in inconsistent arrays stay inside them and
  // answer false where an index leads outside.
  static DomainSet from_arrays(std::vector<uint64_t> leaves, std::vector<uint64_t> label_bitmap,
                               std::string labels);

  // Whether the host, with ASCII upper-case letters made lower case, is
  // covered by a stored pattern.
  bool contains(std::string_view host) const;

  const std::vector<uint64_t>& leaves() const { return leaves_; }
  const std::vector<uint64_t>& label_bitmap() const { return label_bitmap_; }
  const std::string& labels() const { return labels_; }

  // Bytes held by the set's arrays, indexes included.
  size_t memory_bytes() const;

 private:
  void build_indexes();
  bool leaf(size_t node) const;
  bool bit(size_t position) const;
  // Number of 0 bits of label_bitmap before `position`.
  size_t count_zeros(size_t position) const;
  // Position of the k-th 1 bit of label_bitmap (from 0); SIZE_MAX when the
  // bitmap has fewer.
  size_t select_one(size_t k) const;
  // Position of the first 1 bit at or after `position`; SIZE_MAX when none.
  size_t next_one(size_t position) const;
  // The first label position of `node`; SIZE_MAX when there is no such node.
  size_t first_label(size_t node) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::string labels_;
  std::vector<uint32_t> ranks_;
  std::vector<uint32_t> selects_;
};

template <typename T>
DomainSet DomainSet::from_trie(const StringTrie<T>& trie) {
  // A key is the entry's text reversed: its labels from the last, each
  // reversed; a leading empty label (the last one here) becomes "+".
  std::vector<std::string> keys;
  trie.for_each_path([&keys](const std::vector<std::string_view>& path, const auto&) {
    if (path.empty()) return;  // the root's own value has no text
    std::string key;
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) key += '.';
      if (i + 1 == path.size() && path[i].empty()) {
        key += '+';
      } else {
        key.append(path[i].rbegin(), path[i].rend());
      }
    }
    keys.push_back(std::move(key));
  });
  return from_keys(std::move(keys));
}

}  // namespace skarn
