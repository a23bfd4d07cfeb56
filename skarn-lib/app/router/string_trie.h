#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn {

// Domain-label trie. Labels are stored from the last to the first, so
// "www.example.com" lives under com -> example -> www. A lookup tries the
// exact label first and then the "*" wildcard child of each node, which
// matches exactly one label.
template <typename T>
class StringTrie {
 public:
  using Value = std::shared_ptr<const T>;

  // The labels of a domain pattern split at '.', or nothing when the text is
  // not a valid pattern: it must not end with '.'; a single label must not
  // be empty; in a text of several labels only the first may be empty (it
  // may also be a wildcard such as "+" or "*").
  static std::optional<std::vector<std::string_view>> valid_and_split_domain(std::string_view domain);

  // Stores `value` under `domain`; a first label "+" stores it both under the
  // parent name and under the parent's "*" child. An invalid domain is
  // ignored. A later insert under the same name replaces the earlier value.
  static void insert_domain(StringTrie& trie, std::string_view domain, Value value);

  // The value stored for `domain`, or null.
  Value search(std::string_view domain) const;

  bool empty() const { return root_.children.empty() && !root_.value; }

 private:
  struct Node {
    std::map<std::string, Node, std::less<>> children;
    Value value;
  };

  void insert_labels(const std::vector<std::string_view>& labels, Value value);
  static const Node* search_labels(const Node& node, const std::vector<std::string_view>& labels,
                                   size_t remaining);

  Node root_;
};

namespace string_trie_detail {
std::optional<std::vector<std::string_view>> valid_and_split_domain(std::string_view domain);
}  // namespace string_trie_detail

template <typename T>
std::optional<std::vector<std::string_view>> StringTrie<T>::valid_and_split_domain(
    std::string_view domain) {
  return string_trie_detail::valid_and_split_domain(domain);
}

template <typename T>
void StringTrie<T>::insert_domain(StringTrie& trie, std::string_view domain, Value value) {
  auto labels = valid_and_split_domain(domain);
  if (!labels) return;
  if (labels->size() > 1 && labels->front() == "+") {
    std::vector<std::string_view> parent(labels->begin() + 1, labels->end());
    trie.insert_labels(parent, value);
    parent.insert(parent.begin(), "*");
    trie.insert_labels(parent, std::move(value));
    return;
  }
  trie.insert_labels(*labels, std::move(value));
}

template <typename T>
void StringTrie<T>::insert_labels(const std::vector<std::string_view>& labels, Value value) {
  Node* node = &root_;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    auto found = node->children.find(*it);
    if (found == node->children.end()) found = node->children.emplace(std::string(*it), Node{}).first;
    node = &found->second;
  }
  node->value = std::move(value);
}

template <typename T>
const typename StringTrie<T>::Node* StringTrie<T>::search_labels(
    const Node& node, const std::vector<std::string_view>& labels, size_t remaining) {
  if (remaining == 0) return node.value ? &node : nullptr;
  std::string_view label = labels[remaining - 1];
  if (auto exact = node.children.find(label); exact != node.children.end()) {
    if (const Node* hit = search_labels(exact->second, labels, remaining - 1)) return hit;
  }
  if (auto wild = node.children.find(std::string_view("*")); wild != node.children.end()) {
    if (const Node* hit = search_labels(wild->second, labels, remaining - 1)) return hit;
  }
  return nullptr;
}

template <typename T>
typename StringTrie<T>::Value StringTrie<T>::search(std::string_view domain) const {
  auto labels = valid_and_split_domain(domain);
  if (!labels) return nullptr;
  const Node* hit = search_labels(root_, *labels, labels->size());
  return hit ? hit->value : nullptr;
}

}  // namespace skarn
