#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn-lib/app/api/http_message.h"

// The readers that turn a request's query and body into a handler's inputs,
// and refuse what does not fit before the handler runs. Each returns the
// refusal, or none when the value was read.
namespace skarn::app::api {

// The largest body a JSON reader buffers.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// URL-encoded "key=value" pairs ("+" is a blank, "%XX" a byte; a broken
// escape is kept as written).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// One query record: a key the record names may appear at most once and must
// parse as its type; other keys are ignored.
class QueryReader {
 public:
  explicit QueryReader(const Request& request);
  std::optional<Response> text(std::string_view key, std::optional<std::string>& out) const;
  std::optional<Response> u64(std::string_view key, std::optional<std::uint64_t>& out) const;
  std::optional<Response> boolean(std::string_view key, std::optional<bool>& out) const;

 private:
  std::optional<Response> single(std::string_view key, std::optional<std::string>& out) const;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The body as JSON: it needs a JSON content type (the pipeline has already
// fixed near misses), at most kMaxBodyBytes, and valid JSON.
std::optional<Response> read_json_body(const Request& request, nlohmann::json& out);

// The first key that a JSON object body names twice at its top level (the
// JSON reader keeps only the last value of such a key); none when every key
// is there once.
std::optional<std::string> duplicate_top_level_key(std::string_view body);

// The refusal of JSON that does not fit the handler's record.
Response json_record_mismatch(std::string_view detail);

}  // namespace skarn::app::api
