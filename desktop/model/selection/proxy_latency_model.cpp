/*
 * Measures the delay of proxy group members and publishes the figures through a signal. A test
 * takes a token for the active profile, asks the engine over the provider channel while connected,
 * and falls back to plain TCP probes when the engine gives no answer. Each figure goes into
 * latencyIndex_, which names the groups it touches; flushLatencyIndex then copies those groups
 * into proxyLatencies_, at a limited rate unless forced. Tests suspend often, so the token is
 * checked again before figures are recorded, and the request sets keep the same test from running
 * twice at once.
 */
#include "desktop/model/selection/proxy_latency_model.h"

#include <QPointer>

#include <algorithm>

#include "desktop/model/selection/bounded_run.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/selection/selection_policies.h"
#include "kit/policies/proxy_connection_readiness_policy.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "desktop/model/language/app_language_controller.h"
#include "kit/core/text.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;
using Measurement = kit::ProxyLatencyMeasurement;

// Ignores the case of name only, so outlet must be passed in capitals: "direct" and "Direct" both
// match "DIRECT". The cast to unsigned char is needed because toupper is undefined for negative
// values, which the bytes of a non-ASCII name can be.
bool is_builtin_outlet(const std::string& name, std::string_view outlet) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == outlet;
}

// The word for log lines. Verified and reachable figures both come out as a bare number, so the
// log does not tell an engine check from a TCP probe.
std::string delay_word(const Measurement& m) {
  if (m.kind == Measurement::Kind::refused) return "refused";
  return m.kind == Measurement::Kind::unreachable ? "timeout" : std::to_string(m.milliseconds);
}

}  // namespace

ProxyLatencyModel::ProxyLatencyModel(TunnelManager& model, ProxySelectionModel& selection, QObject* parent)
    : QObject(parent), model_(model), selection_(selection) {
  // The selection model reports the figures it comes by through this hook, so they land in the
  // same index as the tests run here.
  selection_.recordLatencyMeasurements = [this](const kit::ProxyLatencyState& answer, const std::string& group) {
    recordLatencyMeasurements(answer, group);
  };
  // A function member rather than a direct call, so the probe can be replaced. The default one
  // holds the scheduler by reference, which therefore has to outlive the probes.
  tcpProbe = [&scheduler = model.scheduler()](std::string host, std::uint16_t port, std::uint32_t deadlineMs,
                                             bool excludeVirtual) {
    return probe_tcp_latency(scheduler, std::move(host), port, deadlineMs, excludeVirtual);
  };
}

// ----- the index and its publication -----

std::optional<LatencyRunToken> ProxyLatencyModel::latencyRunToken() const {
  const auto& profile = model_.activeProfile();
  if (!profile) return std::nullopt;
  // The import time is part of the token, so a profile that keeps its name but has another import
  // time counts as a different one, and figures measured for the earlier one no longer match.
  return LatencyRunToken{profile->name, profile->importedAt};
}

// Lists the groups in the profile's order. The members the engine reported win over the configured
// ones: if the profile lists A and B but the live selection holds A, B and C, the group is listed
// with all three. Without an active summary the list is empty.
std::vector<std::pair<std::string, std::vector<std::string>>> ProxyLatencyModel::latencyGroupMembership() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const auto& summary = model_.activeProfileSummary();
  if (!summary) return out;
  const auto& selections = selection_.proxySelections();
  for (const auto& group : summary->proxyGroups) {
    auto live = selections.find(group.name);
    out.emplace_back(group.name, live != selections.end() ? live->second.members : group.members);
  }
  return out;
}

// Readies the index for a run and returns the token that the run hands to its later isCurrent
// checks. The membership is passed in again on each call, even under the same token, since the
// live members may have changed since the last run.
std::optional<LatencyRunToken> ProxyLatencyModel::prepareLatencyIndex() {
  auto current = latencyRunToken();
  // Another profile, or none, makes the old figures meaningless, so the index starts empty.
  // Clearing lastLatencyFlushAt_ as well lets the first figure of the new profile go out without
  // waiting for the interval.
  if (current != latencyIndexToken_) {
    latencyIndex_ = kit::ProxyLatencyIndex();
    latencyIndexToken_ = current;
    pendingLatencyFlush_.clear();
    lastLatencyFlushAt_.reset();
  }
  latencyIndex_.beginRun(latencyGroupMembership());
  return current;
}

// Takes in a whole answer that was measured elsewhere. For A with 80 ms, B marked refused and C
// with neither, the index gets verified(80), refused and unreachable, and only C is passed on to
// classifyFailures.
void ProxyLatencyModel::recordLatencyMeasurements(const kit::ProxyLatencyState& answer, const std::string& group) {
  (void)prepareLatencyIndex();
  std::vector<std::string> affected{group};
  std::vector<std::string> failed;
  for (const auto& result : answer.results) {
    auto m = result.delayMilliseconds ? Measurement::verified(*result.delayMilliseconds)
             : result.refused         ? Measurement::refused()
                                      : Measurement::unreachable();
    if (m.kind == Measurement::Kind::unreachable) failed.push_back(result.member);
    auto groups = latencyIndex_.merge(result.member, m);
    // When merge names no group for the member, the figure is stored directly under the group that
    // was asked about; otherwise it would be lost. Repeated names in affected do no harm, since
    // the pending groups are kept without duplicates.
    if (groups.empty()) {
      latencyIndex_.recordDirect(result.member, m, group);
    } else {
      affected.insert(affected.end(), groups.begin(), groups.end());
    }
  }
  flushLatencyIndex(affected, true);
  // Detached so that the caller does not wait for TCP probes. The failures are already published
  // as unreachable at this point, and some may turn into refusals a little later.
  if (!failed.empty()) classifyFailures(group, std::move(failed), latencyRunToken()).detach();
}

// Probes the members an answer left without a delay and upgrades those whose server refuses the
// connection. The group and token are held in this coroutine's frame, which stays suspended until
// the run ends, so the callback may refer to them.
Task<void> ProxyLatencyModel::classifyFailures(std::string group, std::vector<std::string> members,
                                               std::optional<LatencyRunToken> token) {
  QPointer<ProxyLatencyModel> weak(this);
  using Run = BoundedRun<std::string, Measurement>;
  Run::Measure measure = [this](std::string member) { return failedMeasurement(std::move(member)); };
  Run::OnResult onResult = [this, weak, &group, &token](const std::string& member, Measurement m) {
    // Answering false keeps further probes from starting. No stop function is passed, so the
    // probes already in flight run to their end and their results are dropped.
    if (!weak || !isCurrent(token)) return false;
    if (m.kind != Measurement::Kind::refused) return true;
    // Only a figure that is still this answer's failure turns into a
    // refusal; a newer test's figure stands.
    auto now = latencyIndex_.measurement(member, group);
    if (now && now->kind != Measurement::Kind::unreachable) return true;
    auto groups = latencyIndex_.merge(member, m);
    if (groups.empty()) latencyIndex_.recordDirect(member, m, group);
    groups.push_back(group);
    flushLatencyIndex(groups, true);
    return true;
  };
  co_await Run::run(std::move(members), kReachabilityProbesInFlight, std::move(measure), std::move(onResult), {});
}

// Stores one figure of a running test. A figure whose token is no longer current is dropped here,
// so callers that come back from a suspension need no check of their own before recording. With
// force false the publication may be delayed.
void ProxyLatencyModel::recordLatencyMeasurement(const std::string& member, Measurement measurement,
                                                 const std::optional<LatencyRunToken>& token, bool force) {
  if (!isCurrent(token)) return;
  auto groups = latencyIndex_.merge(member, measurement);
  const auto now = model_.scheduler().wall_now();
  for (const auto& group : groups) pendingLatencyMeasuredAt_[group][member] = now;
  flushLatencyIndex(groups, force);
}

// Marks the groups as pending and publishes them now or later. Suppose the interval were 100 ms
// and the last publication was at 0: an unforced figure at 30 ms is parked until 130 ms, one at 70
// ms joins it, and a forced one at 90 ms sends all of them at once.
void ProxyLatencyModel::flushLatencyIndex(const std::vector<std::string>& groups, bool force) {
  pendingLatencyFlush_.insert(groups.begin(), groups.end());
  if (pendingLatencyFlush_.empty()) return;
  auto& scheduler = model_.scheduler();
  const auto now = scheduler.now();
  if (!force && lastLatencyFlushAt_ && now - *lastLatencyFlushAt_ < kPublicationInterval) {
    if (latencyFlushTimer_) return;
    // The parked publication waits the full interval from now; whatever
    // arrives meanwhile goes out with it.
    QPointer<ProxyLatencyModel> weak(this);
    latencyFlushTimer_ = scheduler.schedule(kPublicationInterval, [weak] {
      if (!weak || weak->pendingLatencyFlush_.empty()) return;
      weak->latencyFlushTimer_.reset();
      weak->publishPendingLatencies();
    });
    return;
  }
  // Publishing sends the whole pending set, the parked groups included, so the timer has nothing
  // left to do and is withdrawn.
  if (latencyFlushTimer_) scheduler.cancel(*latencyFlushTimer_);
  latencyFlushTimer_.reset();
  publishPendingLatencies();
}

void ProxyLatencyModel::publishPendingLatencies() {
  lastLatencyFlushAt_ = model_.scheduler().now();
  for (const auto& group : pendingLatencyFlush_) {
    // Readers get a copy of the group's state, so later changes in the index stay invisible until
    // the group is flushed again.
    proxyLatencies_[group] = latencyIndex_.state(group);
    if (auto times = pendingLatencyMeasuredAt_.find(group); times != pendingLatencyMeasuredAt_.end()) {
      latencyMeasuredAt_[group] = times->second;
    } else {
      latencyMeasuredAt_.erase(group);
    }
  }
  // Emptied before the signal goes out, so a slot that records a figure in response starts a new
  // pending set instead of having its entry wiped.
  pendingLatencyFlush_.clear();
  ++publications_;
  emit proxyLatenciesChanged();
}

// ----- tests -----

bool ProxyLatencyModel::isTestingLatency(const std::string& group, const std::optional<std::string>& member) const {
  // The key must be built exactly as the single-member test builds it: group "Auto" and member
  // "HK" give "Auto:HK". When no such test runs, a test of the whole group still counts as testing
  // the member.
  if (member && memberLatencyRequests_.count(group + ":" + *member)) return true;
  return proxyLatencyRequests_.count(group) > 0;
}

// Combines two sources: the published results decide which members are looked at, and the index
// decides whether each is verified now. A member whose figure has not been published yet is
// therefore missing, and a group without verified members has no entry.
std::map<std::string, std::set<std::string>> ProxyLatencyModel::verifiedMembers() const {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [group, state] : proxyLatencies_) {
    for (const auto& result : state.results) {
      if (latencyIndex_.isVerified(result.member, group)) out[group].insert(result.member);
    }
  }
  return out;
}

Task<void> ProxyLatencyModel::testLatencyOnProxiesOpenIfNeeded(std::string group, kit::Date now) {
  if (!model_.testsLatencyWhenProxiesOpen() || !model_.state().is(Kind::connected)) co_return;
  if (proxyLatencyRequests_.count(group)) co_return;
  constexpr auto kLatencyOnOpenInterval = std::chrono::seconds(60);
  // An earlier `now` than the entry counts as within the minute too.
  if (auto it = latencyOnOpenTestedAt_.find(group); it != latencyOnOpenTestedAt_.end() &&
                                                    now - it->second < kLatencyOnOpenInterval) {
    co_return;
  }
  // Stamped before the test begins, so a test that fails still uses up the minute. After a stamp
  // at 12:00:00, opening at 12:00:59 does nothing and opening at 12:01:00 tests again.
  latencyOnOpenTestedAt_[group] = now;
  co_await testLatency(std::move(group));
}

// Tests a whole group: old figures go, the engine or the TCP probes fill in new ones, and the
// outcome is published and judged. The early returns come before the group enters
// proxyLatencyRequests_, so they leave nothing to undo.
Task<void> ProxyLatencyModel::testLatency(std::string group) {
  const auto& summary = model_.activeProfileSummary();
  if (!summary) co_return;
  const auto* configured = selection_policy::find_group(*summary, group);
  if (!configured || proxyLatencyRequests_.count(group)) co_return;
  auto token = prepareLatencyIndex();
  // Entered before the first suspension, so a second call made while this one waits returns at the
  // check above.
  proxyLatencyRequests_.insert(group);
  emit latencyRequestsChanged();
  TunnelManager::log().info("stage=proxyLatency request members=" + std::to_string(configured->memberCount));
  selection_.setProxySelectionMessage(group, std::nullopt);
  latencyIndex_.clear(group);
  // The published copy is erased along with the index's figures, so old delays do not stay on show
  // during the test.
  if (proxyLatencies_.erase(group)) emit proxyLatenciesChanged();

  std::vector<std::string> members;
  for (const auto& [name, list] : latencyGroupMembership()) {
    if (name == group) members = list;
  }
  bool engineAnswered = false;
  if (model_.state().is(Kind::connected)) {
    engineAnswered = co_await measureGroupLatency(group, members, token);
    if (!engineAnswered) {
      TunnelManager::log().error("stage=proxyLatency providerFailed group=" + group +
                                 " fallingBackToReachability=true");
    }
  }
  // Reached when disconnected and when no engine check was answered. Members that are not probe
  // targets are skipped here; a figure for them can come only from aggregateChildGroups below.
  if (!engineAnswered) {
    auto targets = latencyIndex_.probeTargets();
    std::set<std::string> targetSet(targets.begin(), targets.end());
    std::vector<std::string> probed;
    for (const auto& member : members) {
      if (targetSet.count(member)) probed.push_back(member);
    }
    co_await probeReachability(std::move(probed), token);
  }
  if (isCurrent(token)) {
    // Published with force, so the final figures do not wait for a parked publication. The counts
    // below read proxyLatencies_ and depend on this flush having happened.
    auto groups = latencyIndex_.aggregateChildGroups();
    groups.push_back(group);
    flushLatencyIndex(groups, true);
    std::size_t results = 0, responsive = 0;
    // The built-in outlets are recorded without a check, so they do not
    // count as answers here.
    std::size_t nodes = 0, respondingNodes = 0;
    bool hasDirect = false;
    if (auto it = proxyLatencies_.find(group); it != proxyLatencies_.end()) {
      results = it->second.results.size();
      for (const auto& r : it->second.results) {
        responsive += r.delayMilliseconds ? 1 : 0;
        hasDirect = hasDirect || is_builtin_outlet(r.member, "DIRECT");
        if (is_builtin_outlet(r.member, "DIRECT") || is_builtin_outlet(r.member, "REJECT")) continue;
        ++nodes;
        respondingNodes += r.delayMilliseconds ? 1 : 0;
      }
    }
    TunnelManager::log().info(std::string("stage=proxyLatency ") + (engineAnswered ? "success" : "offlineSuccess") +
                              " results=" + std::to_string(results) + " responsive=" + std::to_string(responsive));
    // A group of DIRECT and two nodes that both time out has nodes 2 and respondingNodes 0, so the
    // URL comes under suspicion. With only built-in outlets nodes is 0 and no message is shown.
    if (engineAnswered && nodes > 0 && respondingNodes == 0) {
      // Whatever answered counts: when DIRECT really reaches the URL the
      // group still has a way out, and the URL is not to blame.
      const bool directAnswered = hasDirect && co_await directAnswers(selection_.checkURL(group));
      // Asked again because directAnswers may have suspended, and the message must not appear
      // under a profile that was activated meanwhile.
      if (!directAnswered && isCurrent(token)) reportUnansweredCheck(group);
    }
    // The figures so far come from TCP probes. While connected, the member in use gets one more
    // engine check, which replaces its figure only if it responds.
    if (!engineAnswered) co_await verifySelectedMember(group, token);
  }
  // The checks moved the engine's own choices (a fallback group leaves a
  // member that failed); the groups show what the engine uses now.
  if (model_.state().is(Kind::connected)) co_await selection_.rereadEngineChosenGroups();
  // Removed last, so the group shows as testing until the engine's choices have been read again.
  proxyLatencyRequests_.erase(group);
  emit latencyRequestsChanged();
}

// Tests one member, but the figure belongs to each group that holds it. It does not start while
// the whole group is being tested, since that run measures the member as well.
Task<void> ProxyLatencyModel::testLatency(std::string member, std::string group) {
  const std::string key = group + ":" + member;
  const auto& summary = model_.activeProfileSummary();
  if (!summary) co_return;
  const auto* configured = selection_policy::find_group(*summary, group);
  if (!configured || std::find(configured->members.begin(), configured->members.end(), member) ==
                         configured->members.end()) {
    co_return;
  }
  if (proxyLatencyRequests_.count(group) || memberLatencyRequests_.count(key)) co_return;
  auto token = prepareLatencyIndex();
  memberLatencyRequests_.insert(key);
  emit latencyRequestsChanged();

  // Every row that shows the node loses its old figure at once.
  auto holding = latencyIndex_.groups(member);
  for (const auto& g : holding) latencyIndex_.clear(member, g);
  flushLatencyIndex(holding, true);
  selection_.setProxySelectionMessage(group, std::nullopt);
  TunnelManager::log().info("stage=proxyLatency memberRequest group=" + group + " member=" + member);

  bool verified = false;
  if (model_.state().is(Kind::connected)) {
    // Passing true records a failure too, so a member that does not respond gets a figure. False
    // comes back only when the engine itself gave no answer, and that leads to the TCP probe
    // below.
    verified = co_await verifyMemberLatency(group, member, token, true);
    if (verified && isCurrent(token)) {
      auto m = latencyIndex_.measurement(member, group);
      if (m && !m->responded()) reportUnansweredCheck(group);
    }
    if (!verified) {
      TunnelManager::log().error("stage=proxyLatency singleMemberProviderFailed group=" + group + " member=" + member +
                                 " fallingBackToReachability=true");
    }
  }
  if (!verified) {
    const auto& profile = model_.activeProfile();
    auto endpoints = profile ? kit::ProfileNamedEndpointInspector::inspect(profile->yaml)
                             : std::map<std::string, kit::NamedEndpoint>{};
    auto m = co_await reachabilityMeasurement(member, std::move(endpoints), probesExcludeVirtualInterfaces());
    recordLatencyMeasurement(member, m, token, true);
    TunnelManager::log().info("stage=proxyLatency memberSuccess group=" + group + " member=" + member +
                              " delay=" + delay_word(m));
  }
  if (isCurrent(token)) {
    (void)latencyIndex_.aggregateChildGroups();
    // Groups that contain the tested group may show a new figure after the aggregation, so all
    // groups of the profile are published rather than only those holding the member.
    std::vector<std::string> all;
    if (const auto& s = model_.activeProfileSummary()) {
      for (const auto& g : s->proxyGroups) all.push_back(g.name);
    }
    flushLatencyIndex(all, true);
  }
  if (model_.state().is(Kind::connected)) co_await selection_.rereadEngineChosenGroups();
  memberLatencyRequests_.erase(key);
  emit latencyRequestsChanged();
}

// Asks the engine for a real check of DIRECT. The figure in the index cannot serve here, because
// the built-in outlet is stored as responding without any check.
Task<bool> ProxyLatencyModel::directAnswers(std::string url) {
  if (!model_.state().is(Kind::connected)) co_return false;
  auto client = latencyProviderClient({});
  auto answer = co_await client.activeLatency("DIRECT", std::move(url), kActiveCheckTimeoutMs);
  if (!answer.ok()) co_return false;
  for (const auto& r : answer->results) {
    if (r.delayMilliseconds) co_return true;
  }
  co_return false;
}

void ProxyLatencyModel::reportUnansweredCheck(const std::string& group) {
  const auto url = QString::fromStdString(selection_.checkURL(group));
  selection_.setProxySelectionMessage(
      group, AppLanguageController::localizedFormat(
                 "No node answered %@. Check that the nodes can reach this address, or give the group another test URL.",
                 url)
                 .toStdString());
}

// ----- engine runs -----

ProviderMessageClient ProxyLatencyModel::latencyProviderClient(CancellationToken cancel) {
  QPointer<TunnelManager> weak(&model_);
  // The channel waits longer than the check itself may take, so the engine has time to report its
  // own time-out before the request is given up.
  const Duration limit = std::chrono::milliseconds(kActiveCheckTimeoutMs) + ProviderMessageClient::kEngineLatencyMargin;
  return ProviderMessageClient([weak, limit, cancel](kit::Bytes request) -> Task<kit::Result<kit::Bytes>> {
    // The lambda is a coroutine whose captures live in the closure, not in its frame, so the
    // client has to stay in place while a request is running. The weak pointer turns a manager
    // that has gone into an ordinary error.
    if (!weak) co_return tunnel_errors::providerSessionUnavailable();
    co_return co_await weak->sendProviderMessage(std::move(request), limit, cancel);
  });
}

// An error means that the engine gave no answer, which callers treat differently from a member
// that did not respond: the first can lead to TCP probes, the second is a figure. The built-in
// outlets get fixed figures and cost no request.
Task<kit::Result<Measurement>> ProxyLatencyModel::activeLatencyMeasurement(std::string member, std::string url,
                                                                           ProviderMessageClient& client) {
  if (is_builtin_outlet(member, "DIRECT")) co_return Measurement::verified(1);
  if (is_builtin_outlet(member, "REJECT")) co_return Measurement::unreachable();
  auto answer = co_await client.activeLatency(member, std::move(url), kActiveCheckTimeoutMs);
  if (!answer.ok()) co_return std::move(answer).error();
  std::optional<std::uint32_t> delay;
  for (const auto& r : answer->results) {
    if (r.member == member) {
      delay = r.delayMilliseconds;
      break;
    }
  }
  // The answer may name another member than the one asked for. If "Auto" is checked and the only
  // result is "HK" with 80 ms, Auto gets verified(80).
  if (!delay && !answer->results.empty()) delay = answer->results.front().delayMilliseconds;
  if (delay) co_return Measurement::verified(*delay);
  for (const auto& r : answer->results) {
    if (r.member == member && r.refused) co_return Measurement::refused();
  }
  auto classifying = failedMeasurement(std::move(member));
  co_return co_await std::move(classifying);
}

Task<Measurement> ProxyLatencyModel::failedMeasurement(std::string member) {
  // The engine's answer names no reason; a server that turns a plain TCP
  // connect down is a refusal (a closed port), anything else a time-out.
  const auto& profile = model_.activeProfile();
  if (!profile) co_return Measurement::unreachable();
  auto endpoints = kit::ProfileNamedEndpointInspector::inspect(profile->yaml);
  auto probing = reachabilityMeasurement(std::move(member), std::move(endpoints), probesExcludeVirtualInterfaces());
  auto found = co_await std::move(probing);
  // A successful connect still counts as unreachable: the server is up, but the check through it
  // failed, so a TCP time must not pass for a delay.
  co_return found.kind == Measurement::Kind::refused ? found : Measurement::unreachable();
}

// Checks a group through the engine and returns whether the engine was of use, not whether any
// node responded. A node that times out still counts as an answer; only when no check was answered
// does the caller fall back to TCP probes.
Task<bool> ProxyLatencyModel::measureGroupLatency(std::string group, std::vector<std::string> members,
                                                  std::optional<LatencyRunToken> token) {
  if (members.empty()) co_return true;
  auto targetList = latencyIndex_.probeTargets();
  std::set<std::string> targets(targetList.begin(), targetList.end());
  std::optional<std::string> selected;
  if (auto it = selection_.proxySelections().find(group); it != selection_.proxySelections().end()) {
    selected = it->second.selected;
  }
  std::vector<std::string> ordered;
  // The member in use goes first, because the bounded run starts its items in order and that
  // figure matters most. With members A, B, C and B selected, the order is B, A, C.
  if (selected && targets.count(*selected) && std::find(members.begin(), members.end(), *selected) != members.end()) {
    ordered.push_back(*selected);
  }
  for (const auto& member : members) {
    if (targets.count(member) && member != selected) ordered.push_back(member);
  }

  CancellationSource stop;
  auto client = latencyProviderClient(stop.token());
  const std::string url = selection_.checkURL(group);
  bool anyResponded = false, attempted = false;
  std::vector<std::string> probeList;
  for (const auto& name : ordered) {
    if (is_builtin_outlet(name, "DIRECT")) {
      recordLatencyMeasurement(name, Measurement::verified(1), token, false);
    } else if (is_builtin_outlet(name, "REJECT")) {
      recordLatencyMeasurement(name, Measurement::unreachable(), token, false);
    } else {
      // Stays false for a group of built-in outlets alone. The return value is then true without
      // any request, and the caller does not start probes for them.
      attempted = true;
      probeList.push_back(name);
    }
  }
  auto stillRunning = [&] { return isCurrent(token) && model_.state().is(Kind::connected); };

  using Outcome = std::optional<Measurement>;
  using Run = BoundedRun<std::string, Outcome>;
  // Holds client and url by reference. That works because the bounded run returns only after each
  // started measurement has ended, even when stopped early, and both live in this frame until
  // then.
  Run::Measure measure = [this, &client, &url](std::string name) -> Task<Outcome> {
    auto m = co_await activeLatencyMeasurement(std::move(name), url, client);
    if (!m.ok()) co_return std::nullopt;
    co_return *m;
  };
  Run::OnResult onResult = [&](const std::string& name, Outcome m) {
    if (!stillRunning()) return false;
    if (m) anyResponded = true;
    // A check the engine did not answer is stored as unreachable for now. If none is answered, the
    // caller's TCP probes record over these figures.
    recordLatencyMeasurement(name, m.value_or(Measurement::unreachable()), token, false);
    return true;
  };
  // Cancels the requests in flight through the token the client was built with, so a run that has
  // lost its profile or connection does not wait for each check to time out.
  std::function<void()> cancelChecks = [&stop] { stop.cancel(); };
  co_await Run::run(std::move(probeList), kEngineChecksInFlight, std::move(measure), std::move(onResult),
                    std::move(cancelChecks));
  if (!stillRunning()) co_return anyResponded || !attempted;

  auto aggregated = latencyIndex_.aggregateChildGroups();
  if (!aggregated.empty()) flushLatencyIndex(aggregated, false);
  std::vector<std::string> children;
  for (const auto& member : members) {
    // What remains are members that are not probe targets, such as nested groups, and that got no
    // figure from the aggregation. They are checked one after another, with the connection and
    // token tested before each.
    if (!targets.count(member) && !latencyIndex_.measurement(member, group)) children.push_back(member);
  }
  for (const auto& child : children) {
    if (!stillRunning()) co_return anyResponded || !attempted;
    attempted = true;
    auto m = co_await activeLatencyMeasurement(child, url, client);
    if (m.ok()) anyResponded = true;
    recordLatencyMeasurement(child, m.ok() ? *m : Measurement::unreachable(), token, false);
  }
  co_return anyResponded || !attempted;
}

// Returns whether the engine answered, even if the member did not respond. With recordsFailure
// false such a member keeps the figure it has, so a failed check does not overwrite a TCP result.
Task<bool> ProxyLatencyModel::verifyMemberLatency(std::string group, std::string member,
                                                  std::optional<LatencyRunToken> token, bool recordsFailure) {
  if (!model_.state().is(Kind::connected)) co_return false;
  auto client = latencyProviderClient({});
  auto m = co_await activeLatencyMeasurement(member, selection_.checkURL(group), client);
  if (!m.ok()) {
    TunnelManager::log().error("stage=proxyLatency verifyFailed group=" + group + " member=" + member +
                               " error=TunnelManagerError." + m.error().code);
    co_return false;
  }
  if (!m->responded() && !recordsFailure) co_return true;
  recordLatencyMeasurement(member, *m, token, true);
  TunnelManager::log().info("stage=proxyLatency verified group=" + group + " member=" + member +
                            " delay=" + delay_word(*m));
  co_return true;
}

Task<void> ProxyLatencyModel::verifySelectedMember(std::string group, std::optional<LatencyRunToken> token) {
  if (!model_.state().is(Kind::connected)) co_return;
  auto it = selection_.proxySelections().find(group);
  if (it == selection_.proxySelections().end() || !it->second.selected || it->second.selected->empty()) co_return;
  // Copied before the suspension, since the selections may change while the check waits and the
  // iterator would then be invalid.
  std::string member = *it->second.selected;
  (void)co_await verifyMemberLatency(std::move(group), std::move(member), std::move(token), false);
}

// ----- reachability -----

bool ProxyLatencyModel::probesExcludeVirtualInterfaces() const {
  const auto& s = model_.state();
  // With a tunnel interface in place, a plain connect could travel through the tunnel and time the
  // wrong path, so probes are told to leave virtual interfaces out. Recovering counts as well as
  // connected.
  return (s.is(Kind::connected) || s.is(Kind::recovering)) && model_.networkEngineMode() == kit::NetworkEngineMode::tun;
}

Task<Measurement> ProxyLatencyModel::reachabilityMeasurement(std::string member,
                                                             std::map<std::string, kit::NamedEndpoint> endpoints,
                                                             bool excludingVirtualInterfaces) {
  if (is_builtin_outlet(member, "DIRECT")) co_return Measurement::reachable(5);
  if (is_builtin_outlet(member, "REJECT")) co_return Measurement::unreachable();
  auto it = endpoints.find(member);
  // A member without a named endpoint, a nested group for example, or one with port 0 gives
  // nothing to connect to and is unreachable without a probe.
  if (it == endpoints.end() || it->second.port == 0) co_return Measurement::unreachable();
  auto probe = tcpProbe;  // a copy: the run may outlive a change of the probe
  // The probe's task is named first: no temporary (the host's copy) may
  // stand inside the co_await expression.
  auto probing = probe(it->second.host, it->second.port, kProbeDeadlineMs, excludingVirtualInterfaces);
  auto found = co_await std::move(probing);
  if (found.milliseconds) co_return Measurement::reachable(*found.milliseconds);
  co_return found.refused ? Measurement::refused() : Measurement::unreachable();
}

Task<void> ProxyLatencyModel::probeReachability(std::vector<std::string> members, std::optional<LatencyRunToken> token) {
  if (members.empty()) co_return;
  const auto& profile = model_.activeProfile();
  // The endpoints are read once for the run and copied into the measure function, so a change of
  // the active profile during a suspension cannot pull them away.
  auto endpoints =
      profile ? kit::ProfileNamedEndpointInspector::inspect(profile->yaml) : std::map<std::string, kit::NamedEndpoint>{};
  const bool exclude = probesExcludeVirtualInterfaces();
  using Run = BoundedRun<std::string, Measurement>;
  Run::Measure measure = [this, endpoints, exclude](std::string name) {
    return reachabilityMeasurement(std::move(name), endpoints, exclude);
  };
  Run::OnResult onResult = [&](const std::string& name, Measurement m) {
    if (!isCurrent(token)) return false;
    recordLatencyMeasurement(name, m, token, false);
    return true;
  };
  co_await Run::run(std::move(members), kReachabilityProbesInFlight, std::move(measure), std::move(onResult), {});
}

// ----- reset -----

void ProxyLatencyModel::reset() {
  pendingLatencyMeasuredAt_.clear();
  latencyMeasuredAt_.clear();
  proxyLatencies_.clear();
  proxyLatencyRequests_.clear();
  memberLatencyRequests_.clear();
  latencyIndex_ = kit::ProxyLatencyIndex();
  latencyIndexToken_.reset();
  pendingLatencyFlush_.clear();
  lastLatencyFlushAt_.reset();
  // Figures and request sets are emptied before the first signal, so a slot on either signal finds
  // both gone. The signals go out even if there was nothing to clear.
  emit proxyLatenciesChanged();
  emit latencyRequestsChanged();
}

}  // namespace app
