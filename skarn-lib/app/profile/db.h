#pragma once

#include <map>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"

// The record kept in "cache.db": what the engine remembers between runs.
namespace skarn::app::profile {

struct Db {
  // selector group -> chosen member
  std::map<std::string, std::string> selected;
  // fake IP (text) -> domain, and back
  std::map<std::string, std::string> ip_to_host;
  std::map<std::string, std::string> host_to_ip;
  // smart group -> its learned statistics, kept as the tree the group wrote
  std::map<std::string, config::yaml::Node> smart_stats;
  // smart group -> its policy-priority text
  std::map<std::string, std::string> smart_policy_priority;

  bool empty() const {
    return selected.empty() && ip_to_host.empty() && host_to_ip.empty() && smart_stats.empty() &&
           smart_policy_priority.empty();
  }
};

// Reads a Db from the document's top-level mapping: the five keys take
// their mappings, other keys are skipped, a missing key stays empty, a key
// given twice fails with "duplicate field `<key>`", a value of the wrong
// shape with the YAML reader's error.
Result<Db> read_db(const config::yaml::Node& node);

// Parses the file's text (one YAML document) into a Db. A blank text is an
// empty Db.
Result<Db> parse_db(std::string_view text);

// The YAML document of a Db, keys in the order "selected", "ip_to_host",
// "host_to_ip", "smart_stats", "smart_policy_priority"; every text double
// quoted, so nothing reads back as another type. parse_db gives back exactly
// what was written, tags and keys of any kind included. An entry whose text
// has no form in a YAML file (bytes that are not UTF-8, a text or a tree
// beyond the reader's limits) is left out with a warning, so that the rest of
// the file stays readable.
std::string write_db(const Db& db);

}  // namespace skarn::app::profile
