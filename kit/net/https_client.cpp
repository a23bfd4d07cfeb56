/*
 * Fetches one https address with libcurl and returns its final response, or an error code when the
 * address, a redirect, the size or the transfer is refused. A request is checked first, then one
 * curl handle is configured and run. While it runs, curl hands header lines and body pieces to two
 * callbacks, which fill a CurlTransfer on the caller's stack. Afterwards the outcome is sorted in
 * a fixed order: size, redirect, other failure, success. The order matters because stopping an
 * oversized body also shows up as a curl failure.
 */
#include "kit/net/https_client.h"

#include "kit/core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace kit {
namespace {

// What both callbacks share through curl's user pointer. It must stay in place until
// curl_easy_perform returns, as curl keeps only its address.
struct CurlTransfer {
  HttpsResponse response;
  std::uint64_t limit = 0;
  bool tooLarge = false;
  std::uint64_t bytesSeen = 0;  // what had arrived when the limit stopped it
};

// The size is checked before the piece is appended, so the body never grows past the limit. With a
// limit of 100 and 90 bytes stored, a piece of 20 sets bytesSeen to 110, stores nothing and
// returns 0. Curl takes a count other than n as a write error and ends the transfer.
std::size_t on_curl_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > t->limit) {
    t->tooLarge = true;
    t->bytesSeen = t->response.body.size() + n;
    return 0;  // stops the transfer
  }
  t->response.body.insert(t->response.body.end(), data, data + n);
  return n;
}

// Called once per header line. Lines that are not stored still return n, since another count would
// abort the transfer.
std::size_t on_curl_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Each response of a redirect chain starts with its status line; only the
  // last response's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // "Content-Length: 42\r\n" is stored as "content-length" and "42": the name is lowered for
  // header(), and the blanks and line end around the value go.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->response.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  return n;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The comparison is exact, so a name with capitals finds nothing. When a header is repeated, the
// first one wins.
std::optional<std::string> HttpsResponse::header(std::string_view lowerCaseName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerCaseName) return value;
  return std::nullopt;
}

bool is_https_url(std::string_view url) {
  if (url.size() <= 8 || ascii_lower(url.substr(0, 8)) != "https://") return false;
  const char host = url[8];
  return host != '/' && host != '?' && host != '#';
}

Result<HttpsResponse> CurlHttpsGetter::get(const HttpsRequest& request) {
  if (!is_https_url(request.url)) return make_error("insecureURL", "Only https addresses are fetched.");
  static std::once_flag once;
  // Global setup must happen once, before any handle exists, even when several threads make their
  // first request together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return make_error("downloadFailed", "The download could not be started.");
  CurlTransfer transfer;
  transfer.limit = request.maximumBytes;
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // release() gives up the list because curl_slist_append returns the head to own from then on;
    // for the first header it passes null, which starts a new list.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have their own protocol list; a hop to http ends the transfer instead of being
  // followed.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes curl match the certificate's name against the host, in addition to checking its chain.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (caFile_) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_->c_str());
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  // This refuses a length announced up front. The check in on_curl_body is still needed for bodies
  // without an announced length and for those that grow past the limit when decoded.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maximumBytes));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip and deflate, decoded here
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvane");
  // Curl does not copy the list, so `headers` has to outlive the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_curl_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_curl_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Starts empty so that the failure message below can tell whether curl wrote a reason.
  char reason[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);

  const CURLcode code = curl_easy_perform(c);
  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    // The announced length when the server gave one (curl refuses those
    // before reading the body), else the bytes that arrived before the stop.
    std::uint64_t size = transfer.bytesSeen;
    if (auto announced = transfer.response.header("content-length")) {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), length);
      // The announced length counts only if the whole value is a number and it exceeds what
      // arrived. With a limit of 100 and "500" announced, curl stops at 0 bytes and 500 is
      // reported; with nothing known, the next step reports 101.
      if (ec == std::errc() && end == announced->data() + announced->size() && length > size) size = length;
    }
    // A stop with neither known says only "past the limit".
    if (size <= request.maximumBytes) size = request.maximumBytes + 1;
    return make_error("responseTooLarge", "The response is too large (" + std::to_string(size) + " bytes).",
                      {static_cast<std::int64_t>(size)});
  }
  // The first address already passed the https check, so an unsupported protocol points to a
  // redirect. After too many redirects, the next hop decides: an https one is reported as an
  // ordinary download failure.
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) {
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (code == CURLE_UNSUPPORTED_PROTOCOL || (location && !is_https_url(location)))
      return make_error("insecureRedirect", "The server redirected to an address that is not https.");
  }
  if (code != CURLE_OK)
    return make_error("downloadFailed", std::string("The download failed: ") +
                                            (reason[0] ? reason : curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // Copied into a string because the text belongs to the curl handle, which is released on return.
  transfer.response.finalURL = effective ? effective : request.url;
  if (!is_https_url(transfer.response.finalURL))
    return make_error("insecureRedirect", "The server redirected to an address that is not https.");
  return std::move(transfer.response);
}

}  // namespace kit
