#include "skarn-lib/config/internal/proxy_group.h"

#include "skarn-lib/config/str_or_num.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config {

namespace {

using yaml::Node;
using yaml::Path;
using yaml::RecordReader;

constexpr std::string_view kGroupKinds[] = {"relay", "url-test", "fallback",
                                            "load-balance", "smart", "select"};

RecordReader& common_fields(RecordReader& reader, GroupCommon& c, bool url_required) {
  reader.required("name", c.name).optional("proxies", c.proxies).optional("use", c.use);
  if (url_required)
    reader.field(
        "url",
        [&c](const Node& v, const Path& p) -> Result<void> {
          SKARN_TRY(c.url, yaml::read_string(v, p));
          return ok();
        },
        true, yaml::OnNull::Absent);
  else
    reader.optional("url", c.url);
  return reader.optional("icon", c.icon);
}

Result<LoadBalanceStrategy> read_strategy(const Node& node, const Path& path) {
  SKARN_TRY(size_t i, yaml::read_variant(node, path,
                                         {"consistent-hashing", "round-robin", "sticky-session"},
                                         "enum LoadBalanceStrategy"));
  return static_cast<LoadBalanceStrategy>(i);
}

RecordReader::Handler interval_into(uint64_t& out) {
  return [&out](const Node& v, const Path& p) -> Result<void> {
    SKARN_TRY(out, deserialize_string_or_num(v, p));
    return ok();
  };
}

}  // namespace

std::string_view load_balance_strategy_name(LoadBalanceStrategy strategy) {
  switch (strategy) {
    case LoadBalanceStrategy::ConsistentHashing: return "consistent-hashing";
    case LoadBalanceStrategy::RoundRobin: return "round-robin";
    case LoadBalanceStrategy::StickySession: return "sticky-session";
  }
  return "consistent-hashing";
}

const GroupCommon& OutboundGroupProtocol::common() const {
  return std::visit([](const auto& g) -> const GroupCommon& { return g.common; }, kind);
}

std::string_view OutboundGroupProtocol::type_name() const { return kGroupKinds[kind.index()]; }

Result<OutboundGroupProtocol> read_proxy_group(const Node& node, const Path& path) {
  if (!node.is_mapping())
    return yaml::invalid_type(path, node, "internally tagged enum OutboundGroupProtocol");
  SKARN_TRY(size_t index, yaml::read_tag_field(node, path, "type", kGroupKinds));
  switch (index) {
    case 0: {
      group::Relay g;
      RecordReader reader("struct OutboundGroupRelay");
      SKARN_TRY_VOID(common_fields(reader, g.common, false).read(node, path));
      return OutboundGroupProtocol{std::move(g)};
    }
    case 1: {
      group::UrlTest g;
      RecordReader reader("struct OutboundGroupUrlTest");
      common_fields(reader, g.common, true)
          .field("interval", interval_into(g.interval), true, yaml::OnNull::Absent)
          .optional("lazy", g.lazy)
          .optional("tolerance", g.tolerance);
      SKARN_TRY_VOID(reader.read(node, path));
      return OutboundGroupProtocol{std::move(g)};
    }
    case 2: {
      group::Fallback g;
      RecordReader reader("struct OutboundGroupFallback");
      common_fields(reader, g.common, true)
          .field("interval", interval_into(g.interval), true, yaml::OnNull::Absent)
          .optional("lazy", g.lazy);
      SKARN_TRY_VOID(reader.read(node, path));
      return OutboundGroupProtocol{std::move(g)};
    }
    case 3: {
      group::LoadBalance g;
      RecordReader reader("struct OutboundGroupLoadBalance");
      common_fields(reader, g.common, true)
          .field("interval", interval_into(g.interval), true, yaml::OnNull::Absent)
          .optional("lazy", g.lazy)
          .optional("strategy", g.strategy, &read_strategy);
      SKARN_TRY_VOID(reader.read(node, path));
      return OutboundGroupProtocol{std::move(g)};
    }
    case 4: {
      group::Smart g;
      RecordReader reader("struct OutboundGroupSmart");
      common_fields(reader, g.common, false)
          .optional("udp", g.udp)
          .optional("lazy", g.lazy)
          .optional("max-retries", g.max_retries)
          .optional("site-stickiness", g.site_stickiness)
          .optional("bandwidth-weight", g.bandwidth_weight);
      SKARN_TRY_VOID(reader.read(node, path));
      return OutboundGroupProtocol{std::move(g)};
    }
    default: {
      group::Select g;
      RecordReader reader("struct OutboundGroupSelect");
      common_fields(reader, g.common, false).optional("udp", g.udp);
      SKARN_TRY_VOID(reader.read(node, path));
      return OutboundGroupProtocol{std::move(g)};
    }
  }
}

}  // namespace skarn::config
