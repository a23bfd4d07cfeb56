/*
 * Builds the filters that choose tracked connections, tests a connection against one, and converts
 * latency results to milliseconds. Each factory sets a kind and just the fields that kind uses,
 * leaving the others at their defaults. The match then switches on the kind, so a field outside
 * that kind's case has no effect.
 */
#include "skarn-lib/app/control/engine_control_command.h"

#include "skarn-lib/app/control/control_targets.h"

namespace skarn::app::control {

namespace {

// Both texts must be equal, so a filter with two empty texts matches a session without a source
// application. The views borrow from the session and are used only within this call.
bool app_matches(const ConnectionFilter::App& want, const session::Session& s) {
  std::string_view signing, path;
  if (s.source_app) {
    if (s.source_app->signing_identifier) signing = *s.source_app->signing_identifier;
    if (s.source_app->executable_path) path = *s.source_app->executable_path;
  }
  return want.signing_identifier == signing && want.executable_path == path;
}

}  // namespace

ConnectionFilter ConnectionFilter::application(std::string signing_identifier,
                                               std::string executable_path) {
  ConnectionFilter f;
  f.kind = Kind::Application;
  f.apps.push_back({std::move(signing_identifier), std::move(executable_path)});
  return f;
}

ConnectionFilter ConnectionFilter::connection(session::Network network, std::string host,
                                              std::uint16_t port, std::uint64_t start_millis) {
  ConnectionFilter f;
  f.kind = Kind::Connection;
  f.network = network;
  f.host = std::move(host);
  f.port = port;
  f.start_millis = start_millis;
  return f;
}

ConnectionFilter ConnectionFilter::chain(std::string member) {
  ConnectionFilter f;
  f.kind = Kind::ChainMember;
  f.chain_member = std::move(member);
  return f;
}

ConnectionFilter ConnectionFilter::applications(std::vector<App> apps) {
  ConnectionFilter f;
  f.kind = Kind::Applications;
  f.apps = std::move(apps);
  return f;
}

bool ConnectionFilter::matches(const dispatcher::TrackerInfo& t) const {
  switch (kind) {
    case Kind::All:
    case Kind::AllConnections:
      return true;
    case Kind::Application:
      // An empty list selects nothing, and the check must precede front(), which is undefined on
      // an empty vector.
      return !apps.empty() && app_matches(apps.front(), t.session);
    case Kind::Connection:
      return t.session.network == network && t.session.destination.host() == host &&
             t.session.destination.port() == port && t.start_millis() == start_millis;
    case Kind::ChainMember:
      return t.chain && t.chain->contains(chain_member);
    case Kind::Applications:
      for (const auto& a : apps) {
        if (app_matches(a, t.session)) return true;
      }
      return false;
  }
  return false;
}

std::optional<std::uint32_t> delay_to_millis(const Delay& delay) {
  if (!delay.ok()) return std::nullopt;
  auto ns = delay.value().second.count();
  // Rejected before the unsigned cast, which would turn a negative count into a huge delay.
  if (ns < 0) return std::nullopt;
  // Division rounds down: 1,999,999 ns gives 1, and 999,999 ns gives 0, which still counts as a
  // result.
  std::uint64_t ms = static_cast<std::uint64_t>(ns) / 1000000;
  if (ms > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace skarn::app::control
