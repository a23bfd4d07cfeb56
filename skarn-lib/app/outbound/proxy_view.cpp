/*
 * Writes the JSON view of an outbound or group straight into a string. ProxyViewWriter::append
 * first gets the fixed fragments of the view from fixed(), which builds them once per handler and
 * keeps them in a table, then adds the parts that can change around them. The fragments carry
 * their own commas, so the order in which append joins them matters. proxy_view_text runs a writer
 * for a single view, and get_proxy_info parses that text into a value.
 */
#include "skarn-lib/app/outbound/proxy_view.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>

#include "skarn-lib/common/utils/json_string.h"
#include "skarn-lib/common/utils/rfc3339.h"
#include "skarn-lib/proxy/group/group_view.h"

namespace skarn::app::outbound {

using utils::append_json_string;

namespace {

// The keys every view writes itself; a kind's own member of the same name
// gives way to them.
constexpr std::array<std::string_view, 15> kCommonKeys = {
    "id",   "history", "alive",     "name",         "type",         "udp",           "uot",  "xudp",
    "tfo",  "mptcp",   "smux",      "interface",    "dialer-proxy", "routing-mark",  "provider-name"};

// "extra" is written with the common keys too, but is tested apart from the array.
bool is_common_key(std::string_view key) {
  if (key == "extra") return true;
  for (auto common : kCommonKeys) {
    if (key == common) return true;
  }
  return false;
}

void append_member(std::string& out, std::string_view key, const nlohmann::json& value) {
  append_json_string(out, key);
  out += ':';
  // Compact output. Invalid UTF-8 is replaced, because the default handler would throw and lose
  // the whole view.
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  append_json_string(out, key);
  out += ':';
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// Without records the array is still written, as []. Delays are cut to whole milliseconds, so 1500
// microseconds becomes 1.
void append_history(std::string& out, const std::string& name, const remote::ProxyManager* records) {
  out += "\"history\":[";
  if (records) {
    bool first = true;
    for (const auto& entry : records->delay_history(name)) {
      if (!first) out += ',';
      first = false;
      out += "{\"time\":\"";
      out += utils::rfc3339_utc(entry.time);
      out += "\",\"delay\":";
      out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(entry.delay).count());
      out += '}';
    }
  }
  out += ']';
}

}  // namespace

// The id depends on the name alone: the same name gives the same id in every run, and two handlers
// of one name share it.
std::string proxy_id(const std::string& name) {
  static const boost::uuids::name_generator_sha1 generate(boost::uuids::ns::oid());
  return boost::uuids::to_string(generate(name));
}

// What a view of one handler keeps: the text of its kind's own fixed keys
// (with a trailing comma when there are any) and of the common fixed keys,
// and whether it is a group.
struct ProxyViewWriter::Fixed {
  proxy::AnyOutboundHandler handler;  // held: the key of the table is its address
  std::string kind;
  std::string common;
  bool group = false;
};

// The lock is dropped while as_map may suspend, so two callers can build the fragments for one
// handler at the same time. The first to store them wins; emplace leaves its entry alone, and the
// second caller returns that entry and discards its own.
boost::asio::awaitable<std::shared_ptr<const ProxyViewWriter::Fixed>> ProxyViewWriter::fixed(
    const proxy::AnyOutboundHandler& handler) {
  {
    std::lock_guard lock(mutex_);
    auto it = fixed_.find(handler.get());
    if (it != fixed_.end()) co_return it->second;
  }
  auto made = std::make_shared<Fixed>();
  made->handler = handler;
  const std::string name = handler->name();
  if (handler->as_group()) {
    made->group = true;
    // A group that does not implement GroupView gives a null pointer here, and its icon and
    // testUrl are written as null.
    const auto* view = dynamic_cast<const proxy::group::GroupView*>(handler.get());
    append_optional_text(made->kind, "icon", view ? view->get_icon() : std::nullopt);
    made->kind += ",\"hidden\":false,";
    append_optional_text(made->kind, "testUrl", view ? view->get_latency_test_url() : std::nullopt);
    made->kind += ',';
  } else if (auto* plain = handler->as_plain()) {
    auto map = co_await plain->as_map();
    if (map.is_object()) {
      for (const auto& [key, value] : map.items()) {
        // Leaving the key out here keeps the finished object free of duplicate names.
        if (is_common_key(key)) continue;
        append_member(made->kind, key, value);
        made->kind += ',';
      }
    }
  }
  // The id is only hex digits and hyphens and needs no escaping, unlike the name. This fragment
  // has no comma at either end.
  made->common += "\"id\":\"" + proxy_id(name) + "\",\"name\":";
  append_json_string(made->common, name);
  made->common += ",\"type\":";
  append_json_string(made->common, proxy::display_name(handler->proto()));
  made->common +=
      ",\"uot\":false,\"xudp\":false,\"tfo\":false,\"mptcp\":false,\"smux\":false,\"interface\":\"\","
      "\"dialer-proxy\":\"\",\"routing-mark\":0,\"provider-name\":\"\",\"extra\":{}";
  std::lock_guard lock(mutex_);
  auto [it, inserted] = fixed_.emplace(handler.get(), std::move(made));
  co_return it->second;
}

// Handlers in the list that have not been viewed yet get no entry. A view being written holds its
// own pointer to the fragments, so dropping them from the table does not disturb it.
void ProxyViewWriter::retain(const std::vector<proxy::AnyOutboundHandler>& keep) {
  std::unordered_map<const proxy::OutboundHandler*, std::shared_ptr<const Fixed>> kept;
  std::lock_guard lock(mutex_);
  for (const auto& handler : keep) {
    auto it = fixed_.find(handler.get());
    if (it != fixed_.end()) kept.emplace(it->first, it->second);
  }
  fixed_ = std::move(kept);
}

boost::asio::awaitable<void> ProxyViewWriter::append(std::string& out, const proxy::AnyOutboundHandler& handler,
                                                     const remote::ProxyManager* records) {
  auto looking = fixed(handler);
  auto kept = co_await std::move(looking);
  const std::string name = handler->name();
  out += '{';
  if (kept->group) {
    auto* group = handler->as_group();
    // With no current member the "now" key is left out altogether.
    if (auto active = co_await group->current()) {
      out += "\"now\":";
      append_json_string(out, active->name());
      out += ',';
    }
    out += kept->kind;
    out += "\"all\":[";
    auto members = co_await group->members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, members[i]);
    }
    out += "],";
  } else {
    out += kept->kind;
  }
  // The kind's text is either empty or ends in a comma, so the common text can follow directly. A
  // proxy with one own key gives {"key":1,"id":...,"history":[...],"alive":true,"udp":true}.
  out += kept->common;
  out += ',';
  append_history(out, name, records);
  out += ",\"alive\":";
  // "false" needs records that report the name as not alive.
  out += records && !records->alive(name) ? "false" : "true";
  out += ",\"udp\":";
  out += co_await handler->support_udp() ? "true" : "false";
  out += '}';
}

// Takes the handler by value, so the coroutine owns it while append works on a reference across
// suspensions. The records are a plain pointer and must outlive the call.
boost::asio::awaitable<std::string> proxy_view_text(proxy::AnyOutboundHandler handler,
                                                    const remote::ProxyManager* records) {
  ProxyViewWriter once;
  std::string out;
  auto writing = once.append(out, handler, records);
  co_await std::move(writing);
  co_return out;
}

boost::asio::awaitable<nlohmann::json> get_proxy_info(proxy::AnyOutboundHandler handler,
                                                      const remote::ProxyManager* records) {
  auto writing = proxy_view_text(std::move(handler), records);
  auto text = co_await std::move(writing);
  co_return nlohmann::json::parse(text);
}

}  // namespace skarn::app::outbound
