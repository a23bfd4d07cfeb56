/*
 * Stores routes as lists of path segments and finds the handler for a method and path.
 * Registration gathers the methods of one pattern in one route, so a lookup settles the path first
 * and can then tell an unknown path from a method that is not allowed. A match points at the
 * handler inside the table, so the table must outlive it and must not be given more routes
 * meanwhile.
 */
#include "skarn-lib/app/api/route_table.h"

#include "skarn-lib/common/encoding/percent.h"

namespace skarn::app::api {

// The result always has at least one segment: "/" gives one empty segment, and "/proxies/" gives
// "proxies" and an empty one. The views point into the caller's path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Parameter names do not count in the comparison, so "/a/{x}" and "/a/{y}" share a route. The
// reference holds only until routes_ grows again.
RouteTable::Route& RouteTable::route_for(std::string_view pattern, Group group) {
  std::vector<Segment> segments;
  for (auto s : split_path(pattern)) {
    bool param = s.size() >= 2 && s.front() == '{' && s.back() == '}';
    segments.push_back(Segment{std::string(s), param});
  }
  for (auto& r : routes_) {
    if (r.prefix.empty() && r.group == group && r.segments.size() == segments.size() &&
        std::equal(r.segments.begin(), r.segments.end(), segments.begin(), [](const Segment& a, const Segment& b) {
          return a.param == b.param && (a.param || a.text == b.text);
        })) {
      return r;
    }
  }
  routes_.push_back(Route{std::move(segments), {}, group, {}});
  return routes_.back();
}

void RouteTable::add(std::string_view method, std::string_view pattern, Handler handler, Group group) {
  route_for(pattern, group).methods.emplace_back(std::string(method), std::move(handler));
}

void RouteTable::add_prefix(std::string_view prefix, Handler handler, Group group) {
  Route r;
  r.prefix = std::string(prefix);
  r.group = group;
  r.methods.emplace_back("*", std::move(handler));
  routes_.push_back(std::move(r));
}

bool RouteTable::more_specific(const Route& a, const Route& b) {
  // The first place where one has a literal and the other a parameter decides. Without such a
  // place neither wins, and find keeps the route registered earlier.
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

RouteTable::Match RouteTable::find(std::string_view method, std::string_view path) const {
  Match m;
  auto parts = split_path(path);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!r.prefix.empty()) {
      if (path.starts_with(r.prefix)) {
        best = &r;
        break;  // a prefix route owns everything below it
      }
      continue;
    }
    if (r.segments.size() != parts.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < parts.size(); ++i) {
      // A parameter needs a non-empty segment, so "/proxies/" does not match "/proxies/{name}".
      ok = r.segments[i].param ? !parts[i].empty() : r.segments[i].text == parts[i];
    }
    if (ok && (!best || more_specific(r, *best))) best = &r;
  }
  if (!best) return m;

  m.group = best->group;
  if (best->prefix.empty()) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!best->segments[i].param) continue;
      // Decoding comes after the split, so an encoded slash stays inside its parameter.
      auto decoded = encoding::percent_decode(parts[i]);
      if (!decoded) {
        m.bad_param = true;
        decoded = std::string(parts[i]);
      }
      m.params.push_back(std::move(*decoded));
    }
  }

  const Handler* get = nullptr;
  bool has_head = false;
  for (const auto& [name, handler] : best->methods) {
    if (name == "*" || name == method) {
      m.kind = Match::Kind::Found;
      m.handler = &handler;
      return m;
    }
    if (name == "GET") get = &handler;
    if (name == "HEAD") has_head = true;
    // The list grows while the methods are searched and matters only if none fits: GET then PUT
    // gives "GET,HEAD,PUT".
    if (!m.allow.empty()) m.allow += ',';
    m.allow += name;
    if (name == "GET" && !has_head) m.allow += ",HEAD";
  }
  // Reached only when no HEAD handler is registered, so a route's own HEAD wins over its GET.
  if (method == "HEAD" && get) {
    m.kind = Match::Kind::Found;
    m.handler = get;
    return m;
  }
  m.kind = Match::Kind::MethodNotAllowed;
  return m;
}

}  // namespace skarn::app::api
