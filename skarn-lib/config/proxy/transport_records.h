#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

// The nested transport records of stream proxy entries, as the profile
// writes them. Null reads as absent everywhere; other keys are ignored.
namespace skarn::config::proxy {

struct WsOpt {  // "ws-opts"
  std::optional<std::string> path;
  std::optional<yaml::OrderedMap<std::string>> headers;
  std::optional<int32_t> max_early_data;
  std::optional<std::string> early_data_header_name;
};

struct H2Opt {  // "h2-opts"
  std::optional<std::vector<std::string>> host;
  std::optional<std::string> path;
};

struct GrpcOpt {  // "grpc-opts"
  std::optional<std::string> grpc_service_name;
};

struct RealityOpt {  // "reality-opts"; both fields required
  std::string public_key;
  std::string short_id;
};

Result<WsOpt> read_ws_opt(const yaml::Node& node, const yaml::Path& path);
Result<H2Opt> read_h2_opt(const yaml::Node& node, const yaml::Path& path);
Result<GrpcOpt> read_grpc_opt(const yaml::Node& node, const yaml::Path& path);
Result<RealityOpt> read_reality_opt(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config::proxy
