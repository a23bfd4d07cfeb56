/*
 * Turns a source descriptor into an installed resource. A refresh gets the expected digest first,
 * then the file, unpacks it if needed, checks size and digest, and only then touches the store, so
 * a failed download leaves the installed copy as it was. When the bytes are those already
 * installed, just the check date moves. Making sure of a profile's needs runs that same refresh
 * for each required kind whose copy cannot be used for a connection. Failures of the getter and
 * the store are translated into routing resource errors on the way.
 */
#include "kit/resources/routing_resource_download_client.h"

#include <zlib.h>

#include <cctype>
#include <ctime>

#include "kit/profiles/profile_configuration_inspector.h"

namespace kit {
namespace {

Error resource_error(RoutingResourceError::Kind kind, RoutingResourceKind resource, std::string detail,
                     std::uint64_t size = 0) {
  return RoutingResourceError{kind, resource, size, std::move(detail)}.error();
}

// The first 64-hex-digit word of a sha256sum-style file.
std::optional<std::string> published_digest(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
    // The run must be exactly 64 digits and end at white space or the end of the text: 65 digits,
    // or 64 followed by a letter, are not a digest.
    if (j - i == 64 && (j == text.size() || std::isspace(static_cast<unsigned char>(text[j])))) {
      std::string out(text.substr(i, 64));
      // Lower case, because the caller compares digests as plain text.
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// gzip to bytes, refusing more than `limit` bytes of output.
std::optional<Bytes> gunzip_resource(const Bytes& in, std::uint64_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, not a zlib or raw deflate
  // stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  Bytes out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  unsigned char chunk[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    // Checking after each chunk means at most 64 KiB is unpacked beyond the limit, however far the
    // input would expand. The second condition catches a cut-off stream: the input is used up and
    // the chunk was not filled, so nothing more can come. With a full chunk the loop goes round
    // again, as zlib may still hold output.
    if (out.size() > limit || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  // Both tests are needed: a cut-off stream leaves rc at Z_OK, and a stream can reach its end in
  // the very chunk that passes the limit.
  if (rc != Z_STREAM_END || out.size() > limit) return std::nullopt;
  return out;
}

// Translates the getter's error codes: an insecure address or redirect, an answer over the limit,
// and everything else as a failed source.
Result<HttpsResponse> fetch_resource(HttpsGetter& getter, const std::string& url, std::uint64_t limit,
                                     RoutingResourceKind kind) {
  auto response = getter.get(HttpsRequest{url, {}, limit, std::chrono::seconds(300)});
  if (!response.ok()) {
    const std::string& code = response.error().code;
    if (code == "insecureURL" || code == "insecureRedirect")
      return resource_error(RoutingResourceError::Kind::insecureSource, kind, response.error().description);
    if (code == "responseTooLarge")
      return resource_error(RoutingResourceError::Kind::invalidSize, kind, response.error().description, limit);
    return resource_error(RoutingResourceError::Kind::sourceFailed, kind, response.error().description);
  }
  // Anything but 200 is a failure, other 2xx answers included, so an error page is not taken for
  // the file.
  if (response->status != 200)
    return resource_error(RoutingResourceError::Kind::sourceFailed, kind,
                          "HTTP status " + std::to_string(response->status));
  return response;
}

}  // namespace

Result<RoutingResourceRemoteDescriptor> RoutingResourceRemoteDescriptor::maintainedDefault(RoutingResourceKind kind,
                                                                                         Date now) {
  RoutingResourceRemoteDescriptor d;
  d.kind = kind;
  if (kind == RoutingResourceKind::geoSite) {
    d.url = "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat";
    d.checksumURL = d.url + ".sha256sum";
    return d;
  }
  // The month is taken in UTC, so the address does not depend on the local time zone: half past
  // midnight UTC on 1 March 2024 gives "2024-03" everywhere.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char month[16];
  std::strftime(month, sizeof month, "%Y-%m", &utc);
  d.url = std::string("https://download.db-ip.com/free/dbip-country-lite-") + month + ".mmdb.gz";
  d.gzip = true;
  return d;
}

Result<RoutingResourceRefreshOutcome> RoutingResourceDownloadClient::refresh(
    const RoutingResourceRemoteDescriptor& descriptor, RoutingResourceStore& store,
    const std::optional<RoutingResourceRecord>& current, Date now) {
  const RoutingResourceKind kind = descriptor.kind;
  // Both addresses are checked before the first request, so nothing is sent when either is not
  // https.
  if (!is_https_url(descriptor.url) || (descriptor.checksumURL && !is_https_url(*descriptor.checksumURL)))
    return resource_error(RoutingResourceError::Kind::insecureSource, kind, "the source is not https");
  std::optional<std::string> expected = descriptor.sha256;
  // A digest from the checksum file replaces one given in the descriptor. It is fetched before the
  // resource, so an unreadable checksum file costs no large download.
  if (descriptor.checksumURL) {
    KIT_TRY(HttpsResponse sums, fetch_resource(*getter_, *descriptor.checksumURL, 64 * 1024, kind));
    expected = published_digest(to_string(sums.body));
    if (!expected) return resource_error(RoutingResourceError::Kind::sourceFailed, kind, "no digest in the checksum file");
  }
  KIT_TRY(HttpsResponse file, fetch_resource(*getter_, descriptor.url, descriptor.maximumBytes, kind));
  Bytes data = std::move(file.body);
  if (descriptor.gzip) {
    // No result covers a damaged stream, a cut-off one and one that unpacks past the limit; all
    // three end as validationFailed.
    auto plain = gunzip_resource(data, descriptor.maximumBytes);
    if (!plain) return resource_error(RoutingResourceError::Kind::validationFailed, kind, "not a gzip file");
    data = std::move(*plain);
  }
  // Looks at the unpacked size; the limit given to the getter applied to the bytes as served.
  if (data.empty() || data.size() > descriptor.maximumBytes)
    return resource_error(RoutingResourceError::Kind::invalidSize, kind, "empty or too large", data.size());
  // Taken after unpacking, so for a gzip source an expected digest is compared with the unpacked
  // bytes.
  const std::string digest = sha256_hex(data);
  if (expected && *expected != digest)
    return resource_error(RoutingResourceError::Kind::validationFailed, kind, "the checksum differs");

  // Equal bytes are enough only while the installed copy is still valid. If the store reports it
  // as invalid, the same bytes are installed again, which repairs it.
  if (current && current->sha256 == digest && store.status(kind, now).state != RoutingResourceStatus::State::invalid) {
    if (!store.markChecked(kind, now).ok())
      return resource_error(RoutingResourceError::Kind::storageFailed, kind, "the check date could not be saved");
    // Read after marking, so the returned record carries the new check date.
    auto record = store.record(kind);
    if (!record.ok() || !*record)
      return resource_error(RoutingResourceError::Kind::storageFailed, kind, "the record could not be read");
    // The first star opens the Result, the second the optional inside it.
    return RoutingResourceRefreshOutcome{kind, false, **record};
  }
  auto record = store.install(data, kind, RoutingResourceRecord::Origin::downloaded, now);
  if (!record.ok()) {
    // Separates bytes the store refuses for their format from a failure to write them.
    const bool format = record.error().code == "invalidRoutingResource";
    return resource_error(format ? RoutingResourceError::Kind::validationFailed
                                 : RoutingResourceError::Kind::storageFailed,
                          kind, record.error().description);
  }
  return RoutingResourceRefreshOutcome{kind, true, *record};
}

Result<std::vector<RoutingResourceKind>> RoutingResourceDownloadClient::ensureRequiredResources(
    std::string_view yaml, RoutingResourceStore& store, Date statusDate) {
  std::vector<RoutingResourceKind> installed;
  for (RoutingResourceKind kind : ProfileConfigurationInspector::requiredRoutingResources(yaml)) {
    const RoutingResourceStatus status = store.status(kind, statusDate);
    // A copy that is due for an update but still usable is kept, so connecting does not wait for a
    // download.
    if (status.isUsableForConnection()) continue;
    KIT_TRY(RoutingResourceRemoteDescriptor descriptor, sources_(kind, statusDate));
    // Passing the installed record lets a copy that is too old but unchanged at its source become
    // usable again through a new check date, without a new install. An error stops the loop, and
    // kinds already handled stay in the store.
    KIT_TRY(RoutingResourceRefreshOutcome outcome, refresh(descriptor, store, status.record, statusDate));
    (void)outcome;
    installed.push_back(kind);
  }
  return installed;
}

}  // namespace kit
