/*
 * Turns the raw query string and body of a request into typed values, or into the response that
 * refuses them. A QueryReader splits and decodes the query once, and its typed getters then look
 * up their key among those pairs through single(). An absent key is not a refusal: the output
 * stays empty, and the caller decides whether the field is required. Body reading goes from the
 * cheap checks to the costly one: content type, size, then parsing.
 */
#include "skarn-lib/app/api/request_readers.h"

#include <charconv>
#include <set>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::app::api {

namespace {

// Decodes in one pass, so decoded text is not decoded again: "a%2Bb+c" becomes "a+b c". After a
// broken escape only the "%" is kept and reading goes on with the next character, so "%%41" gives
// "%A".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size()) {
      // For "%2B" these are 2 and 11, and (2 << 4) | 11 is 43, the code of "+".
      int hi = utils::hex_digit_value(s[i + 1]);
      int lo = utils::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

Response query_refusal(std::string_view detail) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(detail));
}

}  // namespace

// Splits on "&" and the first "=" before decoding, so an escaped separator stays part of its key
// or value. "a=b=c" gives a with "b=c", "flag" gives an empty value, and empty pieces as in
// "a=1&&b=2" are skipped.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

QueryReader::QueryReader(const Request& request) : pairs_(parse_query_pairs(request.query().value_or(""))) {}

// Scans all pairs even after a match, as a second one must be refused whatever its value. On that
// refusal out still holds the first value, so callers should look at the refusal first.
std::optional<Response> QueryReader::single(std::string_view key, std::optional<std::string>& out) const {
  out.reset();
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (out) return query_refusal("duplicate field `" + std::string(key) + "`");
    out = v;
  }
  return std::nullopt;
}

std::optional<Response> QueryReader::text(std::string_view key, std::optional<std::string>& out) const {
  return single(key, out);
}

// Only plain decimal digits pass: a sign, a blank or trailing text is refused. The output stays
// empty on any refusal.
std::optional<Response> QueryReader::u64(std::string_view key, std::optional<std::uint64_t>& out) const {
  out.reset();
  std::optional<std::string> raw;
  if (auto refusal = single(key, raw)) return refusal;
  if (!raw) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  // Tested before the error code, because from_chars reports an empty string as invalid too and
  // the more exact message would be lost.
  if (raw->empty()) return query_refusal("cannot parse integer from empty string");
  if (ec == std::errc::result_out_of_range) return query_refusal("number too large to fit in target type");
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 without an
  // error; comparing the end pointer catches the rest.
  if (ec != std::errc() || end != raw->data() + raw->size()) return query_refusal("invalid digit found in string");
  out = value;
  return std::nullopt;
}

std::optional<Response> QueryReader::boolean(std::string_view key, std::optional<bool>& out) const {
  out.reset();
  std::optional<std::string> raw;
  if (auto refusal = single(key, raw)) return refusal;
  if (!raw) return std::nullopt;
  if (*raw == "true") {
    out = true;
  } else if (*raw == "false") {
    out = false;
  } else {
    return query_refusal("provided string was not `true` or `false`");
  }
  return std::nullopt;
}

std::optional<Response> read_json_body(const Request& request, nlohmann::json& out) {
  // The comparison is exact, so a missing header or a value with parameters after the type gets
  // 415.
  if (request.headers.get("content-type") != std::optional<std::string_view>("application/json")) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body_too_large || request.body.size() > kMaxBodyBytes) {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  out = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    // The parser's own message, without exceptions: run it once more to get it.
    try {
      (void)nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number out of range
      std::string what = e.what();
      // The library's messages begin with a bracketed exception name; the text is cut after the
      // first "] " to leave only the description.
      auto colon = what.find("] ");
      return Response::text(400, "Failed to parse the request body as JSON: " +
                                     (colon == std::string::npos ? what : what.substr(colon + 2)));
    }
    return Response::text(400, "Failed to parse the request body as JSON: invalid JSON");
  }
  return std::nullopt;
}

// Watches the keys as they are parsed, since the finished object no longer shows a repeat. Only
// depth 1 counts: {"a":1,"a":2} gives "a", while {"a":{"b":1,"b":2}} gives none.
std::optional<std::string> duplicate_top_level_key(std::string_view body) {
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> twice;
  nlohmann::json::parser_callback_t note_key = [&](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !twice && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) twice = key;
    }
    // True keeps the parsed value and lets the parser go on; the result itself is thrown away.
    return true;
  };
  (void)nlohmann::json::parse(body, note_key, /*allow_exceptions=*/false);
  return twice;
}

Response json_record_mismatch(std::string_view detail) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

}  // namespace skarn::app::api
