#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/error.h"
#include "kit/profiles/vesk_node.h"

namespace kit {

// Why a list of nodes cannot become a native profile.
struct VeskNodeProfileCompilerError {
  enum class Kind : std::uint8_t {
    tooManyNodes,           // `limit`
    unresolvedDialerProxy,  // `nodeName` dials through `dialerName`
    emptyNodeList,
    duplicateNodeNames,
    reservedRoutingName,
  };
  Kind kind = Kind::emptyNodeList;
  std::int64_t limit = 0;
  std::string nodeName;
  std::string dialerName;

  // "tooManyNodes", "unresolvedDialerProxy", ...
  std::string code() const;
  // The English sentence, e.g. "A native profile supports at most 256 nodes."
  std::string description() const;
  Error error() const { return make_error(code(), description()); }

  bool operator==(const VeskNodeProfileCompilerError&) const = default;
};

// Native profiles: a list of nodes becomes a whole profile in the engine's
// format. Every node is a proxy; one selector group, `kGroupName`, holds them
// in the user's order followed by DIRECT, and the one rule sends everything
// through it. Names are compared exactly as the engine does (case matters),
// except that the reserved names are refused in any case, so no node can
// shadow a built-in policy for a reader that folds case.
struct VeskNodeProfileCompiler {
  static constexpr std::int64_t kNodeLimit = 256;
  static constexpr const char* kGroupName = "Proxy";

  // The profile's YAML text, written from the validated nodes; the nodes'
  // secrets are in it, so callers store it sealed.
  static Result<std::string> compile(const std::vector<VeskNode>& nodes);
  // Each node as `VeskNode::validated()` gives it, in the order: empty list,
  // too many, the first node that fails its own check (its error, the
  // description led by the node's name or "Node <n>"), then the list
  // checks of `check`.
  static Result<std::vector<VeskNode>> validatedNodes(const std::vector<VeskNode>& nodes);
  // The list's first reason, in the order: empty list, too many, duplicate
  // names, reserved name, unresolved dialer.
  static std::optional<VeskNodeProfileCompilerError> check(const std::vector<VeskNode>& nodes);
  // The dialer check alone: every dialer must name another node of `nodes`.
  // The node itself and `groupName` (the selector that holds the node) are
  // refused: either would send the node's connection through itself.
  static std::optional<VeskNodeProfileCompilerError> validateDialerProxies(
      const std::vector<VeskNode>& nodes, const std::string& groupName = kGroupName);
  // The nodes with every dialer that names no other node of the list
  // removed, and how many were removed.
  static std::pair<std::vector<VeskNode>, std::int64_t> removingUnresolvedDialerProxies(
      std::vector<VeskNode> nodes);
};

}  // namespace kit
