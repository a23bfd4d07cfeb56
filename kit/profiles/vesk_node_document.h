#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"
#include "kit/profiles/vesk_node.h"

namespace kit {

// The node list a native profile keeps beside its compiled text, as the
// node editor's own document: one canonical share link a line, in the
// user's order. Links carry no id, so decoded nodes get fresh ones.
struct VeskNodeDocument {
  static std::string encode(const std::vector<VeskNode>& nodes);
  // Every line is a node; blank lines are skipped. A line that is not a
  // link fails the whole document ("invalidNodeDocument", naming the line
  // by its number and the link's own reason, never its text), since a
  // node silently missing would change what the profile's dialers reach.
  static Result<std::vector<VeskNode>> decode(std::string_view document);
  // The nodes of the lines that read as links, the others left out: for
  // showing a document, where one damaged line should not hide the rest.
  static std::vector<VeskNode> readableNodes(std::string_view document);
};

}  // namespace kit
