// Links opened with the app: profile files, the app's own "corvane" actions
// and subscription links that wait for the user's confirmation. A link
// never records privacy consent: where one is needed the privacy page
// opens, and the actions that change the connection or the profile ask the
// user once before any link may do so.
#include <algorithm>
#include <cctype>
#include <map>

#include "desktop/model/profiles/profile_library.h"
#include "kit/core/text.h"

namespace app {
namespace {

// The parts of a link as read_link() could find them; a part the link lacks stays empty, so
// callers test for content and not for a parse error.
struct OpenedLink {
  std::string scheme;  // lower case
  std::string action;  // lower case
  // Query items in order, names lower case, values percent-decoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::string path;  // of a file link, decoded

  // The name must be given in lower case, as the keys are stored that way. Of repeated names the
  // first wins: "Section=dns&section=proxies" gives "dns" for "section".
  std::optional<std::string> first(std::string_view name) const {
    for (const auto& [key, value] : query)
      if (key == name) return value;
    return std::nullopt;
  }
};

OpenedLink read_link(std::string_view url) {
  OpenedLink link;
  url = kit::trim_whitespace(url);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return link;
  link.scheme = kit::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return link;
  rest.remove_prefix(2);
  const auto fragment = rest.find('#');
  // With no '#' or '?' the position is npos, and substr then keeps the whole text, so neither case
  // needs a branch of its own.
  rest = rest.substr(0, fragment);
  const auto queryAt = rest.find('?');
  std::string_view authorityAndPath = rest.substr(0, queryAt);
  const auto slash = authorityAndPath.find('/');
  link.action = kit::ascii_lower(authorityAndPath.substr(0, slash));
  if (slash != std::string_view::npos) link.path = kit::percent_decoded(authorityAndPath.substr(slash));
  if (queryAt == std::string_view::npos) return link;
  std::string_view query = rest.substr(queryAt + 1);
  std::size_t start = 0;
  // Start may equal the size, for an empty query or one that ends in '&'; that last item is empty,
  // is skipped and ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      const auto eq = item.find('=');
      // Names and values are decoded only after the split, so an encoded "%26" or "%3D" inside a
      // value cannot act as a separator. An item without '=' becomes a name with an empty value.
      link.query.emplace_back(kit::ascii_lower(kit::percent_decoded(item.substr(0, eq), true)),
                              eq == std::string_view::npos ? std::string() : kit::percent_decoded(item.substr(eq + 1), true));
    }
    if (end == query.size()) break;
    start = end + 1;
  }
  return link;
}

// Accepts the 8-4-4-4-12 form in either case: 32 hex digits and dashes at exactly these four
// places. The cast is needed because isxdigit is undefined for negative char values.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Compares exactly, so the caller lowers the link's text first. An unknown name gives nullopt, and
// the link then does nothing.
std::optional<kit::RoutingMode> routing_mode_named(std::string_view name) {
  for (auto mode : kit::kAllRoutingModes)
    if (kit::routing_mode_name(mode) == name) return mode;
  return std::nullopt;
}

}  // namespace

void ProfileLibrary::dismissExternalSubscription() {
  pendingExternalSubscription_.reset();
  publish();
}

void ProfileLibrary::dismissExternalSubscriptionLinkError() {
  if (!externalSubscriptionLinkError_) return;
  externalSubscriptionLinkError_.reset();
  publish();
}

// Tries three readings in order: a file, one of the app's actions, then a subscription link. Each
// way out publishes, because the error of an earlier link has already been cleared on entry.
// confirmLinkActions() comes back through here with the link it held.
void ProfileLibrary::handleExternalURL(const std::string& url) {
  externalSubscriptionLinkError_.reset();
  const auto link = read_link(url);
  if (link.scheme == "file") {
    // Added to the library; the user decides whether it becomes active.
    importOpenedProfile(link.path);
    publish();
    return;
  }
  static const std::vector<std::string> kActions = {"connect", "disconnect", "toggle", "check-updates",
                                                    "navigate", "mode",       "profile"};
  if (link.scheme == "corvane" && std::find(kActions.begin(), kActions.end(), link.action) != kActions.end()) {
    runLinkAction(link.action, url);
    publish();
    return;
  }
  // An unknown scheme or action ends up here too, so the parser decides whether it is an error. A
  // valid link replaces the request that was waiting; an invalid one drops it.
  auto request = kit::ExternalSubscriptionLinkParser::parse(url);
  if (request.ok()) {
    pendingExternalSubscription_ = std::move(*request);
    profileMessage_.reset();
    profileMessageFormat_.reset();
    profileMessageIsError_ = false;
  } else {
    pendingExternalSubscription_.reset();
    // Only errors whose code starts with this prefix show their own description; others get the
    // general sentence.
    externalSubscriptionLinkError_ = request.error().code.rfind("externalSubscriptionLink", 0) == 0
                                         ? request.error().description
                                         : "This Corvane link could not be opened safely.";
  }
  publish();
}

// Expects an action already in lower case and reads the link again for its query. Nothing is
// awaited here: tasks are detached and run on after the return.
void ProfileLibrary::runLinkAction(const std::string& action, const std::string& url) {
  const auto link = read_link(url);
  const bool consent = model_.hasAcceptedPrivacyDisclosure();
  const auto askPrivacy = [this] {
    if (links_.showPrivacyDisclosure) links_.showPrivacyDisclosure();
  };
  // Connecting, the routing mode and the profile change what the machine's
  // traffic does: the first link that would do so asks the user.
  const bool needsConfirmation = action == "connect" || action == "mode" || action == "profile";
  // Without consent the question is not asked: further down, connect opens the privacy page, while
  // mode and profile do nothing.
  if (needsConfirmation && consent) {
    const auto confirmed = model_.userDefaults().object(kLinkActionsConfirmedKey);
    // Only a stored bool that is true counts; a missing value or one of another type asks again.
    const bool isConfirmed = confirmed && std::holds_alternative<bool>(*confirmed) && std::get<bool>(*confirmed);
    if (!isConfirmed) {
      // There is one slot, so a later link replaces the one still waiting for an answer. The
      // action does not run now, even if no question can be shown.
      pendingLinkActionURL_ = url;
      if (links_.askLinkConfirmation) links_.askLinkConfirmation();
      return;
    }
  }

  if (action == "connect") {
    if (!consent) return askPrivacy();
    model_.setEnabled(true, false).detach();
  } else if (action == "disconnect") {
    model_.setEnabled(false, false).detach();
  } else if (action == "toggle") {
    if (!consent) return askPrivacy();
    const auto& state = model_.state();
    // An attempt under way counts as running, so toggling while connecting or recovering stops it.
    const bool running = state.is(TunnelState::Kind::connecting) || state.is(TunnelState::Kind::connected) ||
                         state.is(TunnelState::Kind::recovering);
    model_.setEnabled(!running, false).detach();
  } else if (action == "check-updates") {
    if (links_.checkForUpdates) links_.checkForUpdates();
  } else if (action == "navigate") {
    auto section = link.first("section");
    if (section && !section->empty() && links_.navigate) links_.navigate(kit::ascii_lower(*section));
  } else if (action == "mode") {
    if (!consent) return;
    auto value = link.first("mode");
    auto mode = value ? routing_mode_named(kit::ascii_lower(*value)) : std::nullopt;
    if (mode && links_.setRoutingMode) links_.setRoutingMode(*mode).detach();
  } else if (action == "profile") {
    if (!consent) return;
    // A well-formed id settles the matter even if no profile has it; the name is tried only when
    // the id is missing or malformed.
    if (auto id = link.first("id"); id && is_uuid(*id)) {
      // A UUID's text compares without regard to case.
      std::string target = *id;
      // Swaps in the library's own spelling of the id. An id that matches no profile is passed on
      // as the link wrote it.
      for (const auto& p : profiles_)
        if (kit::ascii_lower(p.id) == kit::ascii_lower(target)) target = p.id;
      log().info("stage=handleExternalURL targetID=" + target);
      activateProfile(target).detach();
      return;
    }
    auto name = link.first("name");
    if (!name || name->empty()) return;
    // Profile names are the user's own words: only counts and ids are logged.
    log().info("stage=handleExternalURL targetName activeID=" + activeProfileID_.value_or("nil") +
               " profiles=" + std::to_string(profiles_.size()));
    // The name must match in case as well, and of several equal names the first in the list is
    // taken.
    const auto found =
        std::find_if(profiles_.begin(), profiles_.end(), [&](const auto& p) { return p.profile.name == *name; });
    if (found == profiles_.end()) {
      log().error("stage=handleExternalURL targetName notFound");
      return;
    }
    log().info("stage=handleExternalURL targetName matchedID=" + found->id);
    activateProfile(found->id).detach();
  }
}

// The link is taken out of its slot first, and the permission must be stored before the link is
// opened again, or runLinkAction() would ask once more. A refusal drops the link and stores
// nothing, so the next such link asks again.
void ProfileLibrary::confirmLinkActions(bool allowed) {
  auto url = pendingLinkActionURL_;
  pendingLinkActionURL_.reset();
  if (allowed) (void)model_.userDefaults().set(kLinkActionsConfirmedKey, true);
  publish();
  if (allowed && url) handleExternalURL(*url);
}

Task<bool> ProfileLibrary::acceptExternalSubscription(kit::ExternalSubscriptionImportRequest request) {
  // A newer link may have replaced the request this answer belongs to; its id then differs and
  // nothing is downloaded.
  if (!pendingExternalSubscription_ || pendingExternalSubscription_->id != request.id) co_return false;
  if (!model_.refreshPrivacyConsent() || !model_.hasAcceptedPrivacyDisclosure()) {
    // The request stays pending while the privacy page is shown.
    if (links_.showPrivacyDisclosure) links_.showPrivacyDisclosure();
    co_return false;
  }
  // The library may be gone when the download ends. This local copy can still be read then, and no
  // member may be touched before it has been tested.
  auto alive = alive_;
  auto downloading = downloadSubscription(request.url);
  const bool added = co_await downloading;
  if (!*alive) co_return added;
  // After a failed download the request stays pending and can be accepted again.
  if (added) {
    pendingExternalSubscription_.reset();
    publish();
  }
  co_return added;
}

}  // namespace app
