/*
 * Serves the dashboard's files below /ui/. A request path is decoded, checked segment by segment
 * and resolved to a real file under the root directory, which is then read whole into memory. The
 * file system work runs through run_blocking and yields a small record, from which serve builds
 * the 404, the redirect or the file's answer.
 */
#include "skarn-lib/app/api/dashboard_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "skarn-lib/common/encoding/percent.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::app::api {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /srv/ui-old is not inside /srv/ui as a text prefix test would say.
// Both paths must be canonical.
bool inside(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// `body` and `file` are filled only for File.
struct FileAnswer {
  enum class Kind { Missing, Redirect, File } kind = Kind::Missing;
  std::string body;
  fs::path file;
};

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".xml", "text/xml"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  // Lower-casing makes "APP.JS" match ".js"; the table must therefore stay in lower case.
  std::string ext = ascii_lower(file.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// The path must begin with "/ui/": the prefix is cut by length without a check, and substr throws
// on a shorter text. Each refusal is nullopt, which serve answers with 404.
std::optional<fs::path> DashboardFiles::resolve(std::string_view request_path) const {
  std::string_view rest = request_path.substr(std::string_view("/ui/").size());
  // Encoded separators would smuggle a "/" or "\" past the segment check.
  std::string raw = ascii_lower(rest);
  if (raw.find("%2f") != std::string::npos || raw.find("%5c") != std::string::npos) return std::nullopt;
  auto decoded = encoding::percent_decode(rest);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;

  fs::path relative;
  std::string_view d(*decoded);
  while (!d.empty()) {
    auto slash = d.find('/');
    std::string_view seg = d.substr(0, slash);
    d = slash == std::string_view::npos ? std::string_view{} : d.substr(slash + 1);
    // Tested after decoding, so "%2e%2e" is refused like "..".
    if (seg == "..") return std::nullopt;
    if (seg.empty() || seg == ".") continue;
    relative /= std::string(seg);
  }
  // A directory path stands for its index: "assets/" becomes assets/index.html.
  if (decoded->empty() || decoded->back() == '/') relative /= "index.html";

  std::error_code ec;
  fs::path root = fs::canonical(root_, ec);
  if (ec) return std::nullopt;
  // canonical follows symbolic links and fails for a missing file, so the check below sees the
  // real target and also refuses a link that leads out of the root.
  fs::path file = fs::canonical(root / relative, ec);
  if (ec || !inside(root, file)) return std::nullopt;
  return file;
}

boost::asio::awaitable<Response> DashboardFiles::serve(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::empty(405);
    r.headers.set("allow", "GET,HEAD");
    co_return r;
  }
  std::string path(request.path());
  // The job gets its own copies of the object and the path, so it does not lean on references held
  // by this coroutine.
  auto self = *this;
  auto load = [self, path]() -> FileAnswer {
    FileAnswer a;
    auto file = self.resolve(path);
    if (!file) return a;
    std::error_code ec;
    // Happens for a directory named without its final slash. The redirect adds it, so that
    // relative links in the index page resolve below that directory.
    if (fs::is_directory(*file, ec)) {
      a.kind = FileAnswer::Kind::Redirect;
      return a;
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) return a;
    std::ostringstream buf;
    buf << in.rdbuf();
    a.kind = FileAnswer::Kind::File;
    a.body = std::move(buf).str();
    a.file = *file;
    return a;
  };
  auto answer = co_await runtime::run_blocking(load);
  switch (answer.kind) {
    case FileAnswer::Kind::Missing:
      co_return Response::empty(404);
    case FileAnswer::Kind::Redirect: {
      Response r = Response::empty(307);
      // `path` is still in its encoded form, so escapes survive in the header.
      r.headers.set("location", path + "/");
      co_return r;
    }
    case FileAnswer::Kind::File:
      break;
  }
  Response r;
  r.headers.set("content-type", std::string(content_type_for(answer.file)));
  r.body = std::move(answer.body);
  co_return r;
}

}  // namespace skarn::app::api
