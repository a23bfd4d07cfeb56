#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace skarn {

// Maps domain names and domain patterns to shared values. A name is stored
// as its labels from the last to the first, so "www.example.com" lives under
// com -> example -> www and every name below a suffix shares its path.
//
// Patterns on top of plain names:
//   "*.shop.test"  "*" is exactly one label at its place;
//   ".shop.test"   a leading empty label is one or more labels;
//   "+.shop.test"  expands on insertion into "shop.test" and ".shop.test".
// Labels are compared as exact bytes: callers lower-case host names before
// they search. Built once, then read by any number of threads.
template <typename T>
class StringTrie {
 public:
  using Value = std::shared_ptr<const T>;

  class Node {
   public:
    // The child under exactly `label`, or null.
    const Node* child(std::string_view label) const {
      auto found = children_.find(label);
      return found == children_.end() ? nullptr : &found->second;
    }
    const Value& value() const { return value_; }

   private:
    friend class StringTrie;
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Node, Hash, std::equal_to<>> children_;
    Value value_;
  };

  // The labels of a domain pattern in written order, or nothing when the
  // text is not valid: it must not end with "."; a single label must not be
  // empty; of several labels only the first may be empty (the leading-dot
  // pattern). Nothing else is checked.
  static std::optional<std::vector<std::string_view>> valid_and_split_domain(std::string_view domain);

  // Stores `value` under `domain` (expanding a first label "+"); an invalid
  // domain stores nothing. The last insertion of a pattern wins.
  void insert(std::string_view domain, Value value);
  // Stores `value` at the path of `labels` (written order).
  void insert_labels(const std::vector<std::string_view>& labels, Value value);

  // A trie holding an empty value for every valid text (with "+" expansion).
  static StringTrie from_domains(const std::vector<std::string>& domains);

  // The node holding the best entry for `domain`, or null. At each level an
  // exact label beats "*", and "*" beats the leading-dot entry below it; a
  // longer leading-dot suffix beats a shorter one. A name with an empty
  // first label finds nothing.
  const Node* search(std::string_view domain) const;
  // Whether `domain` finds an entry.
  bool contains(std::string_view domain) const { return search(domain) != nullptr; }

  static std::string_view label_at(const std::vector<std::string_view>& labels, size_t index) {
    assert(index < labels.size());
    return labels[index];
  }

  // For a trie whose values are lists: appends every entry's items (the
  // root's own value excepted) to `out`, in no particular order.
  template <typename Out>
  void collect_values(Out& out) const;

  // Calls f(labels in written order, value) for every entry, the root's
  // own included (with no labels).
  template <typename F>
  void for_each_entry(F&& f) const;
  // The same with the labels in path order, from the last to the first.
  template <typename F>
  void for_each_path(F&& f) const;

  bool empty() const { return root_.children_.empty() && !root_.value_; }
  const Node& root() const { return root_; }

 private:
  static const Node* search_labels(const Node& node, const std::vector<std::string_view>& labels, size_t remaining);
  template <typename F>
  static void visit(const Node& node, std::vector<std::string_view>& path, F& f);

  Node root_;
};

namespace string_trie_detail {
std::optional<std::vector<std::string_view>> valid_and_split_domain(std::string_view domain);
}  // namespace string_trie_detail

template <typename T>
std::optional<std::vector<std::string_view>> StringTrie<T>::valid_and_split_domain(std::string_view domain) {
  return string_trie_detail::valid_and_split_domain(domain);
}

template <typename T>
void StringTrie<T>::insert(std::string_view domain, Value value) {
  auto labels = valid_and_split_domain(domain);
  if (!labels) return;
  if (labels->front() == "+") {
    std::vector<std::string_view> parent(labels->begin() + 1, labels->end());
    insert_labels(parent, value);
    (*labels)[0] = std::string_view();
  }
  insert_labels(*labels, std::move(value));
}

template <typename T>
void StringTrie<T>::insert_labels(const std::vector<std::string_view>& labels, Value value) {
  Node* node = &root_;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    auto found = node->children_.find(*it);
    if (found == node->children_.end()) found = node->children_.emplace(std::string(*it), Node{}).first;
    node = &found->second;
  }
  node->value_ = std::move(value);
}

template <typename T>
StringTrie<T> StringTrie<T>::from_domains(const std::vector<std::string>& domains) {
  StringTrie trie;
  for (const std::string& domain : domains) trie.insert(domain, std::make_shared<const T>());
  return trie;
}

template <typename T>
const typename StringTrie<T>::Node* StringTrie<T>::search_labels(const Node& node,
                                                                 const std::vector<std::string_view>& labels,
                                                                 size_t remaining) {
  if (remaining == 0) return &node;
  std::string_view label = labels[remaining - 1];
  if (const Node* exact = node.child(label)) {
    const Node* hit = search_labels(*exact, labels, remaining - 1);
    if (hit && hit->value_) return hit;
  }
  if (const Node* star = node.child("*")) {
    const Node* hit = search_labels(*star, labels, remaining - 1);
    if (hit && hit->value_) return hit;
  }
  // The leading-dot entry below this node covers whatever labels remain.
  return node.child(std::string_view());
}

template <typename T>
const typename StringTrie<T>::Node* StringTrie<T>::search(std::string_view domain) const {
  auto labels = valid_and_split_domain(domain);
  if (!labels || labels->front().empty()) return nullptr;
  const Node* hit = search_labels(root_, *labels, labels->size());
  return hit && hit->value_ ? hit : nullptr;
}

template <typename T>
template <typename Out>
void StringTrie<T>::collect_values(Out& out) const {
  std::vector<std::string_view> path;
  auto append = [&out](const std::vector<std::string_view>&, const Value& value) {
    out.insert(out.end(), value->begin(), value->end());
  };
  for (const auto& [label, child] : root_.children_) {
    path.assign(1, label);
    visit(child, path, append);
  }
}

template <typename T>
template <typename F>
void StringTrie<T>::for_each_entry(F&& f) const {
  auto written = [&f](const std::vector<std::string_view>& path, const Value& value) {
    f(std::vector<std::string_view>(path.rbegin(), path.rend()), value);
  };
  std::vector<std::string_view> path;
  visit(root_, path, written);
}

template <typename T>
template <typename F>
void StringTrie<T>::for_each_path(F&& f) const {
  std::vector<std::string_view> path;
  visit(root_, path, f);
}

template <typename T>
template <typename F>
void StringTrie<T>::visit(const Node& node, std::vector<std::string_view>& path, F& f) {
  if (node.value_) f(path, node.value_);
  for (const auto& [label, child] : node.children_) {
    path.push_back(label);
    visit(child, path, f);
    path.pop_back();
  }
}

}  // namespace skarn
