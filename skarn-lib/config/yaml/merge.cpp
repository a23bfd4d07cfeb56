/*
 * Folds "<<" entries into the mappings that hold them, changing the tree in place.
 * apply_merge_keys walks the nodes with its own stack and gives each mapping it pops to
 * merge_mapping, which takes the merge entry out and passes what it held to merge_into, one
 * mapping at a time. Entries are moved out of the merged node, not copied. A failure ends the walk
 * at once, and merges already made stay in the tree.
 */
#include "skarn-lib/config/yaml/merge.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace skarn::config::yaml {

namespace {

// Limit on own entries times incoming entries for comparing keys pairwise: 64 by 64 is 4096 and
// still scans, 65 by 64 is 4160 and hashes.
constexpr size_t kLinearWork = 4096;

SkarnError failure(const char* reason) { return SkarnError::invalid_config(reason); }

// Appends the entries of `from` whose keys `target` lacks.
void merge_into(Node& target, Node&& from, std::unordered_set<std::string>& keys) {
  auto& entries = target.entries();
  bool hashed = entries.size() * from.size() > kLinearWork;
  if (hashed && keys.empty()) {
    for (const auto& e : entries) {
      std::string c;
      append_canonical_key(e.key, c);
      keys.insert(std::move(c));
    }
  }
  for (auto& e : from.entries()) {
    bool present = false;
    // Once filled, the set stays in use for the later mappings of a list, even small ones; insert
    // both tests for a key and records it, which keeps the set in step with the target.
    if (hashed || !keys.empty()) {
      std::string c;
      append_canonical_key(e.key, c);
      present = !keys.insert(std::move(c)).second;
    } else {
      for (const auto& mine : entries) {
        if (mine.key == e.key) {
          present = true;
          break;
        }
      }
    }
    if (!present) target.insert(std::move(e.key), std::move(e.value));
  }
}

Result<void> merge_mapping(Node& map) {
  auto& entries = map.entries();
  size_t at = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key.is_string() && entries[i].key.text() == "<<") {
      at = i;
      break;
    }
  }
  if (at == entries.size()) return ok();
  Node merged = std::move(entries[at].value);
  // Skipped when the merge entry is itself the last, as it would be moved onto itself.
  if (at + 1 != entries.size()) entries[at] = std::move(entries.back());
  entries.pop_back();

  std::unordered_set<std::string> keys;
  switch (merged.kind()) {
    case NodeKind::Mapping: merge_into(map, std::move(merged), keys); return ok();
    case NodeKind::Sequence:
      for (auto& element : merged.items()) {
        if (element.is_sequence()) return failure("expected a mapping for merging, but found sequence");
        // Tested before is_mapping, or a tagged mapping would be reported as a scalar.
        if (element.is_tagged()) return failure("unexpected tagged value in merge");
        if (!element.is_mapping()) return failure("expected a mapping for merging, but found scalar");
        merge_into(map, std::move(element), keys);
      }
      return ok();
    case NodeKind::Tagged: return failure("unexpected tagged value in merge");
    default: return failure("expected a mapping or list of mappings for merging, but found scalar");
  }
}

}  // namespace

Result<void> apply_merge_keys(Node& root) {
  std::vector<Node*> stack{&root};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    switch (node->kind()) {
      case NodeKind::Tagged: stack.push_back(&node->tagged_value()); break;
      case NodeKind::Sequence:
        for (auto& item : node->items()) stack.push_back(&item);
        break;
      case NodeKind::Mapping: {
        // Merging comes before the pointers are taken, because it moves and appends entries and
        // would leave earlier pointers to them dangling.
        SKARN_TRY_VOID(merge_mapping(*node));
        for (auto& e : node->entries()) stack.push_back(&e.value);
        break;
      }
      default: break;
    }
  }
  return ok();
}

}  // namespace skarn::config::yaml
