/*
 * Hands out the text of a string node; a node of any other kind, null included, fails with a
 * message that names just its kind.
 */
#include "skarn-lib/config/proxy/secret_reader.h"

#include <fmt/format.h>

#include "skarn-lib/config/yaml/read_error.h"

namespace skarn::config::proxy {

Result<std::string> read_secret(const yaml::Node& node, const yaml::Path& path) {
  if (node.is_string()) return node.text();
  return yaml::read_error(path, node,
                          fmt::format("invalid type: {}, expected a string",
                                      yaml::Node::kind_name(node.kind())));
}

}  // namespace skarn::config::proxy
