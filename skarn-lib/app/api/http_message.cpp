/*
 * Implements the header list, the splitting of a request target and the ready-made responses.
 * Header lookups scan the fields in order and ignore ASCII case. The views handed out by lookups
 * and by the request point into the object itself, so they must not be used after it changes or is
 * gone.
 */
#include "skarn-lib/app/api/http_message.h"

#include <algorithm>

#include "skarn-lib/common/utils/ascii.h"

namespace skarn::app::api {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = utils::lower_ascii(c);
  return out;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (utils::iequals_ascii(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields_) n += utils::iequals_ascii(f.name, name) ? 1 : 0;
  return n;
}

// Judges the first value only; one with any other byte looks the same to the caller as an absent
// header.
std::optional<std::string_view> Headers::get_text(std::string_view name) const {
  auto v = get(name);
  if (!v) return v;
  bool text = std::all_of(v->begin(), v->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (!text) return std::nullopt;
  return v;
}

// The new field goes to the end of the list. `name` must not view a stored field's name, since
// remove would destroy it before add reads it.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.push_back(Field{ascii_lower(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return utils::iequals_ascii(f.name, name); });
}

std::string_view Request::path() const {
  std::string_view t(target);
  // Without "?" find returns npos and substr keeps the whole target.
  return t.substr(0, t.find('?'));
}

// "/flows?" yields an empty text, "/flows" none.
std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

Response Response::json(std::string body, unsigned status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// `body` stays empty, so a null pointer results in an empty answer.
Response Response::json(std::shared_ptr<const std::string> body) {
  Response r = json(std::string());
  r.shared_body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace skarn::app::api
