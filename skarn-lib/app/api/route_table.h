#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/app/api/http_message.h"

namespace skarn::app::api {

// Routing by path first, then by method. A pattern is a path whose "{name}"
// segments match exactly one segment each; a literal segment wins over a
// parameter at the same place. A route that registers GET also answers HEAD.
class RouteTable {
 public:
  // Which layers wrap a route: API routes get tracing, CORS and the JSON
  // content-type fix; dashboard routes only the authentication.
  enum class Group { Api, Dashboard };

  void add(std::string_view method, std::string_view pattern, Handler handler, Group group = Group::Api);
  // Every path that begins with `prefix` (which ends in "/"), any method.
  void add_prefix(std::string_view prefix, Handler handler, Group group);

  struct Match {
    enum class Kind { Found, NotFound, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;
    Group group = Group::Api;
    // Percent-decoded path parameters; a parameter that does not decode
    // makes `bad_param` true.
    std::vector<std::string> params;
    bool bad_param = false;
    std::string allow;  // registered methods joined by ",", for 405
  };
  Match find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::vector<Segment> segments;
    std::string prefix;  // prefix routes only
    Group group = Group::Api;
    std::vector<std::pair<std::string, Handler>> methods;
  };
  Route& route_for(std::string_view pattern, Group group);
  // Higher is more specific: literal segments earlier count more.
  static bool more_specific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// The path's segments between "/" (the leading "/" dropped).
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace skarn::app::api
