#pragma once

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config::yaml {

// Applies merge keys ("<<") everywhere in the tree, depth first with an
// explicit stack. A mapping's "<<" entry is removed (its last entry takes
// the removed entry's place), then the entries of the merged mapping (or of
// each mapping of a merged list, first one winning) that the mapping does not
// have yet are appended. Merges are not transitive: a "<<" brought in by a
// merged mapping stays as a plain entry.
//
// The error is InvalidConfig with the reason alone:
//   "expected a mapping or list of mappings for merging, but found scalar"
//   "expected a mapping for merging, but found sequence"
//   "expected a mapping for merging, but found scalar"
//   "unexpected tagged value in merge"
Result<void> apply_merge_keys(Node& root);

}  // namespace skarn::config::yaml
