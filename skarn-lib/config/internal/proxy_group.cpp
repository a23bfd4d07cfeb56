/*
 * Reads one entry of `proxy-groups` into the variant alternative of its kind, and gives kinds and
 * strategies back as text. The entry's `type` is matched first; its index selects the case that
 * declares that record's fields on a reader, with two helpers for the leading fields that several
 * kinds share, and read_fields then fills the group. The order of the declarations matters,
 * because a sequence has no keys and its values are taken by position.
 */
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

// The position in this list is also the case number in read_proxy_group and the index of the
// variant alternative: `smart` is 4 in all three. A new kind needs the same place in each.
constexpr std::string_view kGroupKinds[] = {"relay", "url-test", "fallback",
                                            "load-balance", "smart", "select"};

// `name`, `proxies` and `use`, which every kind starts with.
RecordReader& members(RecordReader& reader, GroupCommon& c) {
  // Hands back the caller's reader, so the chain can go on with the fields of the kind.
  return reader.required("name", c.name).optional("proxies", c.proxies).optional("use", c.use);
}

Result<LoadBalanceStrategy> read_strategy(const Node& node, const Path& path) {
  SKARN_TRY(size_t i, yaml::read_variant(node, path,
                                         {"consistent-hashing", "round-robin", "sticky-session"},
                                         "enum LoadBalanceStrategy"));
  return static_cast<LoadBalanceStrategy>(i);
}

RecordReader::Handler interval_into(uint64_t& out) {
  // The handler keeps a reference to `out`, so the group has to outlive the read. Text is accepted
  // as well as a number: '300' gives 300.
  return [&out](const Node& v, const Path& p) -> Result<void> {
    SKARN_TRY(out, deserialize_string_or_num(v, p));
    return ok();
  };
}

// The kinds that test their members: the members, then `url` and `interval`
// (both required) and `lazy`.
template <typename Group>
RecordReader& tested_members(RecordReader& reader, Group& g) {
  // `url` is an optional in GroupCommon because other kinds may omit it. The handler of its own
  // lets it be required here while still filling that optional.
  return members(reader, g.common)
      .field(
          "url",
          [&c = g.common](const Node& v, const Path& p) -> Result<void> {
            SKARN_TRY(c.url, yaml::read_string(v, p));
            return ok();
          },
          true, yaml::OnNull::Absent)
      .field("interval", interval_into(g.interval), true, yaml::OnNull::Absent)
      .optional("lazy", g.lazy);
}

}  // namespace

std::string_view load_balance_strategy_name(LoadBalanceStrategy strategy) {
  switch (strategy) {
    case LoadBalanceStrategy::ConsistentHashing: return "consistent-hashing";
    case LoadBalanceStrategy::RoundRobin: return "round-robin";
    case LoadBalanceStrategy::StickySession: return "sticky-session";
  }
  // Reached only by a value outside the enumerators, which then gets the first name.
  return "consistent-hashing";
}

const GroupCommon& OutboundGroupProtocol::common() const {
  // Works for each alternative because they all have a member `common`. The explicit return type
  // matters: without it the lambda would return a copy, and the caller a reference to a temporary.
  return std::visit([](const auto& g) -> const GroupCommon& { return g.common; }, kind);
}

std::string_view OutboundGroupProtocol::type_name() const { return kGroupKinds[kind.index()]; }

// Each kind's fields are declared in its record's order, which is also the
// order of the sequence form.
Result<OutboundGroupProtocol> read_proxy_group(const Node& node, const Path& path) {
  SKARN_TRY(yaml::KindedRecord entry,
            yaml::KindedRecord::read(node, path, "type", kGroupKinds,
                                     "internally tagged enum OutboundGroupProtocol"));
  switch (entry.kind()) {
    case 0: {
      group::Relay g;
      RecordReader reader("struct OutboundGroupRelay");
      // For this kind `icon` comes before `url`, so in a sequence the icon is the fourth value
      // after the type.
      members(reader, g.common).optional("icon", g.common.icon).optional("url", g.common.url);
      SKARN_TRY_VOID(entry.read_fields(reader));
      return OutboundGroupProtocol{std::move(g)};
    }
    case 1: {
      group::UrlTest g;
      RecordReader reader("struct OutboundGroupUrlTest");
      tested_members(reader, g).optional("tolerance", g.tolerance).optional("icon", g.common.icon);
      SKARN_TRY_VOID(entry.read_fields(reader));
      return OutboundGroupProtocol{std::move(g)};
    }
    case 2: {
      group::Fallback g;
      RecordReader reader("struct OutboundGroupFallback");
      tested_members(reader, g).optional("icon", g.common.icon);
      SKARN_TRY_VOID(entry.read_fields(reader));
      return OutboundGroupProtocol{std::move(g)};
    }
    case 3: {
      group::LoadBalance g;
      RecordReader reader("struct OutboundGroupLoadBalance");
      tested_members(reader, g)
          .optional("strategy", g.strategy, &read_strategy)
          .optional("icon", g.common.icon);
      SKARN_TRY_VOID(entry.read_fields(reader));
      // The sequence form keeps its eight elements: `udp` is read from the
      // mapping form only.
      if (node.is_mapping()) {
        // A second pass over the same mapping that knows only `udp`. It relies on the reader
        // passing over keys it has not been told of, such as `name` and `url`.
        RecordReader extra("struct OutboundGroupLoadBalance");
        SKARN_TRY_VOID(extra.optional("udp", g.udp).read(node, path));
      }
      return OutboundGroupProtocol{std::move(g)};
    }
    case 4: {
      group::Smart g;
      RecordReader reader("struct OutboundGroupSmart");
      // members() can't be used here, because `udp` stands between `proxies` and `use` in this
      // record's sequence.
      reader.required("name", g.common.name)
          .optional("proxies", g.common.proxies)
          .optional("udp", g.udp)
          .optional("use", g.common.use)
          .optional("lazy", g.lazy)
          .optional("icon", g.common.icon)
          .optional("url", g.common.url)
          .optional("max-retries", g.max_retries)
          .optional("site-stickiness", g.site_stickiness)
          .optional("bandwidth-weight", g.bandwidth_weight);
      SKARN_TRY_VOID(entry.read_fields(reader));
      return OutboundGroupProtocol{std::move(g)};
    }
    // This is index 5, `select`; other words were refused when the type was matched.
    default: {
      group::Select g;
      RecordReader reader("struct OutboundGroupSelect");
      members(reader, g.common)
          .optional("udp", g.udp)
          .optional("url", g.common.url)
          .optional("icon", g.common.icon);
      SKARN_TRY_VOID(entry.read_fields(reader));
      return OutboundGroupProtocol{std::move(g)};
    }
  }
}

}  // namespace skarn::config
