/*
 * Downloads a subscription and turns the response into an updated record plus, for new content, a
 * profile text. The address is checked first, then the request goes out with the stamps kept from
 * the last download. Usage and update interval are read before the status is looked at, so an
 * unchanged answer refreshes them too. A body has to pass the normalizer before its new stamps are
 * recorded. The helpers above the client read header values and give none for what they can't
 * read.
 */
#include "kit/subscriptions/profile_subscription_client.h"

#include <sodium.h>

#include <cctype>
#include <charconv>

#include "kit/core/text.h"
#include "kit/subscriptions/subscription_payload_normalizer.h"

namespace kit {
namespace {

// Both attempts must use up the whole text. For "1.5e9" the integer read stops at the point, so
// the second read gives 1500000000. Empty text fails both. A signed T can still return a negative
// from the first read, so callers check the sign.
template <typename T>
std::optional<T> number_of(std::string_view text) {
  text = trim_whitespace(text);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // Some providers write decimals ("1.5e9"); take the integer part.
    double d = 0;
    const auto [e2, ec2] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec2 != std::errc() || e2 != text.data() + text.size() || d < 0) return std::nullopt;
    return static_cast<T>(d);
  }
  return value;
}

// A name fit for the library: no control characters, at most 128 bytes.
std::optional<std::string> clean_profile_name(std::string text) {
  // The bytes are compared as unsigned, because a signed char would make UTF-8 bytes from 0x80 up
  // negative and drop them as control characters.
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  // Trimming follows the filter so that blanks which stood behind a removed control character go
  // as well.
  std::string trimmed(trim_whitespace(out));
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() > 128) trimmed.resize(128);
  return trimmed;
}

// The first form present decides alone, in the order title, "filename*=", "filename=". A title
// that can't be decoded or cleans to nothing gives no name and does not fall back to
// Content-Disposition.
std::optional<std::string> provider_profile_name(const HttpsResponse& response) {
  if (auto title = response.header("profile-title")) {
    std::string_view t = trim_whitespace(*title);
    if (t.rfind("base64:", 0) == 0) {
      t.remove_prefix(7);
      // Decoded base64 is shorter than its text, so a buffer of the text's size is enough; it is
      // cut to the real length afterwards. With no end pointer passed, libsodium fails on trailing
      // characters.
      std::string out(t.size(), '\0');
      std::size_t length = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), t.data(), t.size(), nullptr,
                            &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
        out.resize(length);
        return clean_profile_name(out);
      }
      return std::nullopt;
    }
    return clean_profile_name(std::string(t));
  }
  if (auto disposition = response.header("content-disposition")) {
    // The lowered copy serves only to find the parameter. Lowering ASCII keeps offsets, so the
    // value is cut from the original and keeps its case.
    const std::string lower = ascii_lower(*disposition);
    if (auto at = lower.find("filename*="); at != std::string::npos) {
      // For "filename*=UTF-8''My%20Plan; x=1" this leaves "UTF-8''My%20Plan", then "My%20Plan",
      // which decodes to "My Plan".
      std::string_view v = std::string_view(*disposition).substr(at + 10);
      v = v.substr(0, v.find(';'));
      if (auto quote = v.find("''"); quote != std::string_view::npos) v.remove_prefix(quote + 2);
      return clean_profile_name(percent_decoded(v));
    }
    if (auto at = lower.find("filename="); at != std::string::npos) {
      std::string_view v = trim_whitespace(std::string_view(*disposition).substr(at + 9));
      v = v.substr(0, v.find(';'));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return clean_profile_name(std::string(v));
    }
  }
  return std::nullopt;
}

Error subscription_error(std::string code, std::string text) { return make_error(std::move(code), std::move(text)); }

}  // namespace

std::optional<Error> subscription_address_error(std::string_view url) {
  url = trim_whitespace(url);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || url.size() == scheme_end + 3 ||
      url.find_first_of(" \t\r\n") != std::string_view::npos)
    return subscription_error("invalidSubscriptionURL", "Enter a valid subscription address.");
  if (!is_https_url(url))
    return subscription_error("insecureSubscriptionURL",
                              "Subscription addresses must start with https://. A subscription carries node "
                              "passwords, so it is only downloaded over an encrypted connection.");
  return std::nullopt;
}

std::optional<SubscriptionUsage> parse_subscription_usage(std::string_view header, Date reportedAt) {
  SubscriptionUsage usage;
  usage.reportedAt = reportedAt;
  bool any = false;
  std::size_t start = 0;
  // The bound includes the size so that an empty header or a trailing ';' yields one last empty
  // field, which has no '=' and is passed over.
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view field = trim_whitespace(header.substr(start, end - start));
    start = end + 1;
    const auto eq = field.find('=');
    if (eq != std::string_view::npos) {
      const std::string key = ascii_lower(trim_whitespace(field.substr(0, eq)));
      const std::string_view value = field.substr(eq + 1);
      // The assignment happens even when the number can't be read: a later repeat of a key
      // replaces the earlier value, possibly with none. Only a readable number sets the flag.
      if (key == "upload") any |= (usage.uploadBytes = number_of<std::uint64_t>(value)).has_value();
      else if (key == "download") any |= (usage.downloadBytes = number_of<std::uint64_t>(value)).has_value();
      else if (key == "total") any |= (usage.totalBytes = number_of<std::uint64_t>(value)).has_value();
      else if (key == "expire") {
        // 0 or empty: no expiry.
        if (auto seconds = number_of<std::int64_t>(value); seconds && *seconds > 0) {
          // The header counts seconds and the date takes milliseconds, so 1700000000 becomes
          // 1700000000000.
          usage.expiresAt = date_from_unix_ms(*seconds * 1000);
          any = true;
        }
      }
    }
    if (end == header.size()) break;
  }
  return any ? std::optional<SubscriptionUsage>(usage) : std::nullopt;
}

ProfileSubscriptionClient ProfileSubscriptionClient::live() {
  return ProfileSubscriptionClient(std::make_shared<CurlHttpsGetter>());
}

Result<ProfileSubscriptionUpdate> ProfileSubscriptionClient::fetch(const ProfileSubscription& subscription, Date now) {
  const std::string url(trim_whitespace(subscription.url));
  if (auto refused = subscription_address_error(url)) return *refused;
  HttpsRequest request;
  request.url = url;
  request.maximumBytes = SubscriptionPayloadNormalizer::kMaximumPayloadBytes;
  // These stamps let the server answer 304 without a body, which is handled below as unchanged.
  if (subscription.entityTag) request.headers.emplace_back("If-None-Match", *subscription.entityTag);
  if (subscription.lastModified) request.headers.emplace_back("If-Modified-Since", *subscription.lastModified);
  auto response = getter_->get(request);
  if (!response.ok()) {
    const std::string& code = response.error().code;
    if (code == "insecureRedirect")
      return subscription_error("insecureSubscriptionRedirect",
                                "The subscription server redirected to an address that is not https, so the "
                                "download was stopped.");
    if (code == "responseTooLarge") {
      const auto& arguments = response.error().arguments;
      // Without a size from the getter, one byte over the limit is reported, the smallest size
      // that is too large.
      const auto* size = arguments.empty() ? nullptr : std::get_if<std::int64_t>(&arguments.front());
      return subscription_too_large(size ? *size : static_cast<std::int64_t>(request.maximumBytes) + 1);
    }
    return subscription_error("subscriptionDownloadFailed", response.error().description);
  }
  ProfileSubscriptionUpdate update;
  ProfileSubscription& record = update.subscription;
  // Starting from a full copy means that whatever the response doesn't mention keeps its earlier
  // value, which is what a 304 relies on.
  record = subscription;
  record.url = url;
  record.lastCheckedAt = now;
  if (auto usage_header = response->header("subscription-userinfo"))
    if (auto usage = parse_subscription_usage(*usage_header, now)) record.usage = usage;
  // Zero, negative, unreadable or over 8760 hours (a year) leaves the earlier interval. An
  // accepted "24" is stored as 86400 seconds.
  if (auto hours = response->header("profile-update-interval"))
    if (auto h = number_of<std::int64_t>(*hours); h && *h > 0 && *h <= 24 * 365) record.providerUpdateInterval = *h * 3600;
  // This has to precede the range check, which would report 304 as a failure.
  if (response->status == 304) {
    update.kind = ProfileSubscriptionUpdate::Kind::unchanged;
    return update;
  }
  if (response->status < 200 || response->status > 299)
    return make_error("subscriptionHTTPStatus",
                      "The subscription provider returned HTTP " + std::to_string(response->status) +
                          ". Check that the link is active and permitted for this computer.",
                      {static_cast<std::int64_t>(response->status)});
  // A refused body returns here, so no record carrying the new entity tag reaches the caller and
  // the next request still asks with the old one.
  KIT_TRY(NormalizedSubscriptionPayload payload, SubscriptionPayloadNormalizer::normalize(response->body));
  update.kind = ProfileSubscriptionUpdate::Kind::newContent;
  update.data = to_bytes(payload.yaml);
  update.usableNodeCount = payload.usableNodeCount;
  update.skippedNodeCount = payload.skippedNodeCount;
  // Both stamps are overwritten even when the header is absent, since an old stamp would describe
  // an earlier body.
  record.entityTag = response->header("etag");
  record.lastModified = response->header("last-modified");
  record.lastUpdatedAt = now;
  if (auto name = provider_profile_name(*response)) record.providerProfileName = name;
  return update;
}

}  // namespace kit
