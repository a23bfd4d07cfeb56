/*
 * Drives the coordinator and the status probe against a fake registry on a virtual clock, and
 * checks the error texts and the bundle readers directly. A typical test starts a coroutine, which
 * submits its request before it first suspends, answers that request through the fake, then runs
 * the scheduler so that the answer is delivered. Only after that does the result box hold a value.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/model/activation/activation_coordinator.h"
#include "desktop/model/activation/activation_policy.h"
#include "desktop/model/activation/fake_extension_registry.h"
#include "desktop/model/activation/status_probe.h"
#include "desktop/model/runtime/virtual_scheduler.h"
#include "kit/core/testing.h"

namespace app {
namespace {

using Kind = ExtensionRequest::Kind;
using Case = SystemExtensionActivationError::Case;
using Outcome = std::optional<std::optional<SystemExtensionActivationError>>;

const std::string kId = "com.corvane.desktop.tunnel";
const ExtensionVersion kOwn{kId, "42", "1.4"};

// The defaults describe a copy that is ready to serve; with build "42" it matches kOwn, so tests
// spell out only what differs.
ExtensionInstallation copy_of(std::string build, bool enabled = true, bool waiting = false, bool removing = false) {
  return ExtensionInstallation{kId, std::move(build), "1.4", enabled, waiting, removing};
}

// Holds one coordinator with its surroundings. Members are destroyed in reverse order, so the
// coordinator goes before the scheduler it refers to.
struct Fixture {
  kit::testing::CapturedLog log;
  VirtualScheduler scheduler;
  FakeExtensionRegistry registry;
  std::optional<ExtensionVersion> own = kOwn;
  // The lambda reads `own` at the time of the call, so a test can reset it after construction and
  // before start().
  SystemExtensionActivationCoordinator coordinator{scheduler, registry.submitter(),
                                                   [this](const std::string&) { return own; }};
  int approvals = 0;

  // Starts an activation; the answer lands in the returned box.
  std::shared_ptr<Outcome> start(std::string id = kId) {
    // The outer optional says whether an answer has arrived, the inner one whether it is an error:
    // an empty `**out` means success.
    auto out = std::make_shared<Outcome>();
    // The lambda captures nothing and takes all it needs as parameters, because the coroutine's
    // frame keeps parameters, while captures would vanish with the temporary lambda.
    [](Fixture& f, std::string id, std::shared_ptr<Outcome> out) -> Task<void> {
      auto result = co_await f.coordinator.activateReportingError(std::move(id), [&f] { ++f.approvals; });
      *out = std::move(result);
    }(*this, std::move(id), out).detach();
    return out;
  }
  // This body runs before any member is destroyed, so work still queued meets a live coordinator
  // and registry.
  ~Fixture() { scheduler.run_until_idle(); }
};

TEST(ActivationCoordinator, ReusesAMatchingInstalledCopyAndAnswersLaterCallsFromItsCache) {
  Fixture f;
  auto first = f.start();
  ASSERT_EQ(f.registry.requests.size(), 1u);
  EXPECT_EQ(f.registry.requests[0]->kind, Kind::properties);
  // The copy with build "41" comes first, so the search has to go on past a copy that does not
  // match.
  FakeExtensionRegistry::answerProperties(f.registry.requests[0], {copy_of("41"), copy_of("42")});
  // The coordinator handles an answer on a later main-thread turn, so the box stays empty until
  // the scheduler runs.
  f.scheduler.run_pending();
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(**first);
  EXPECT_TRUE(f.log.contains("stage=activation reuse identifier=" + kId + " build=42"));
  EXPECT_EQ(f.registry.count(Kind::activation), 0u);
  EXPECT_FALSE(f.registry.requests[0]->delegate);  // released when finished

  // No scheduler run follows this call: a remembered identifier is answered before start()
  // returns, and the request count stays at 1.
  auto second = f.start();
  ASSERT_TRUE(second->has_value());
  EXPECT_FALSE(**second);
  EXPECT_TRUE(f.log.contains("stage=activation cached identifier=" + kId));
  EXPECT_EQ(f.registry.requests.size(), 1u);
}

// Without an own version there is nothing to compare installed copies with, so the properties
// check is skipped.
TEST(ActivationCoordinator, WithoutAnOwnCopyTheActivationIsSubmittedAtOnce) {
  Fixture f;
  f.own.reset();
  auto out = f.start();
  ASSERT_EQ(f.registry.requests.size(), 1u);
  EXPECT_EQ(f.registry.requests[0]->kind, Kind::activation);
  EXPECT_TRUE(f.log.contains("stage=activation submit identifier=" + kId));
  // Another version installed: always replaced.
  EXPECT_EQ(FakeExtensionRegistry::askReplacement(f.registry.requests[0], ExtensionVersion{kId, "1", "1"}, kOwn),
            ReplacementAction::replace);
  // Result 0 means completed, and it is what makes the coordinator remember the identifier.
  FakeExtensionRegistry::finish(f.registry.requests[0], 0);
  f.scheduler.run_pending();
  ASSERT_TRUE(out->has_value());
  EXPECT_FALSE(**out);
  EXPECT_TRUE(f.coordinator.hasActivated(kId));
}

TEST(ActivationCoordinator, ASecondCallWhilePendingFailsAndTheFirstCarriesOn) {
  Fixture f;
  f.own.reset();
  auto first = f.start();
  // The second call names another provider and is refused all the same: the limit is one pending
  // activation per coordinator, not per identifier.
  auto second = f.start("com.corvane.desktop.transparent-proxy");
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(**second, SystemExtensionActivationError::of(Case::requestAlreadyInProgress));
  EXPECT_TRUE((**second)->isRetryable());
  EXPECT_EQ((**second)->errorDescription(), "The network extension installation is already in progress.");
  EXPECT_FALSE(first->has_value());
  // The refused call must not submit anything, or the first request would no longer be the latest
  // one and its answer would be ignored.
  EXPECT_EQ(f.registry.requests.size(), 1u);
  FakeExtensionRegistry::finish(f.registry.requests[0], 0);
  f.scheduler.run_pending();
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(**first);
}

// Each row ends the check in a different way, and each must lead to exactly one activation request
// while the caller goes on waiting.
TEST(ActivationCoordinator, EveryFailureOfThePropertiesCheckFallsBackToActivation) {
  struct Row {
    const char* name;
    std::function<void(Fixture&, const std::shared_ptr<ExtensionRequest>&)> answer;
    const char* line;  // logged on the way, or empty
  };
  const Row rows[] = {
      {"not reusable", [](Fixture&, auto& r) { FakeExtensionRegistry::answerProperties(r, {copy_of("41")}); }, ""},
      {"waiting copy", [](Fixture&, auto& r) { FakeExtensionRegistry::answerProperties(r, {copy_of("42", true, true)}); }, ""},
      {"failed", [](Fixture&, auto& r) { FakeExtensionRegistry::fail(r, RegistryError::of(RegistryErrorCode::unknown)); },
       "stage=properties failed; falling back to activation"},
      {"early finish", [](Fixture&, auto& r) { FakeExtensionRegistry::finish(r, 0); }, ""},
      {"silent", [](Fixture& f, auto&) { f.scheduler.advance(std::chrono::seconds(2)); },
       "stage=properties timeout; falling back to activation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto out = f.start();
    auto properties = f.registry.last(Kind::properties);
    // An approval prompt while the check runs is not the user's business.
    FakeExtensionRegistry::askApproval(properties);
    // One millisecond short of the two-second limit nothing may have been given up yet. The silent
    // row then advances past the limit; the others answer in time.
    f.scheduler.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(f.registry.count(Kind::activation), 0u);
    row.answer(f, properties);
    f.scheduler.run_pending();
    ASSERT_EQ(f.registry.count(Kind::activation), 1u);
    // An empty text marks a row for which no log line is checked.
    if (*row.line) {
      EXPECT_TRUE(f.log.contains(row.line));
    }
    // Once the coordinator moves on, the old request no longer points back to it.
    EXPECT_FALSE(properties->delegate);
    EXPECT_EQ(f.approvals, 0);
    EXPECT_FALSE(out->has_value());
    // The caller is answered by the install request, not by the end of the check.
    FakeExtensionRegistry::finish(f.registry.last(Kind::activation), 0);
    f.scheduler.run_pending();
    ASSERT_TRUE(out->has_value());
    EXPECT_FALSE(**out);
  }
}

TEST(ActivationCoordinator, ALateAnswerOfTheTimedOutCheckIsIgnored) {
  Fixture f;
  auto out = f.start();
  auto properties = f.registry.last(Kind::properties);
  // The pointer is saved before the timeout because giving up the check clears the request's own
  // one.
  auto* delegate = properties->delegate;  // a platform that calls back anyway
  f.scheduler.advance(std::chrono::seconds(2));
  ASSERT_EQ(f.registry.count(Kind::activation), 1u);
  // Build "42" matches the own copy, so this answer would end in a reuse if it were still
  // accepted.
  delegate->foundProperties(*properties, {copy_of("42")});
  // Likewise, result 0 would count as a completed install if it were not tied to the request it
  // came from.
  delegate->finished(*properties, 0);
  f.scheduler.run_pending();
  EXPECT_FALSE(out->has_value());  // neither reused nor finished by the stale request
  EXPECT_FALSE(f.log.contains("stage=activation reuse"));
  // One check and one activation; the stale answers caused no third request.
  EXPECT_EQ(f.registry.requests.size(), 2u);
  FakeExtensionRegistry::finish(f.registry.last(Kind::activation), 0);
  f.scheduler.run_pending();
  ASSERT_TRUE(out->has_value());
  EXPECT_FALSE(**out);
}

TEST(ActivationCoordinator, ApprovalDuringTheInstallIsPassedOnAndTheInstallThenEnds) {
  Fixture f;
  f.own.reset();
  auto out = f.start();
  auto activation = f.registry.last(Kind::activation);
  FakeExtensionRegistry::askApproval(activation);
  f.scheduler.run_pending();
  // The prompt reaches the caller's callback but settles nothing: the activation stays pending
  // until the registry finishes or fails it.
  EXPECT_EQ(f.approvals, 1);
  EXPECT_TRUE(f.coordinator.isPending());
  EXPECT_FALSE(out->has_value());
  // A cancellation arrives as a failure of the request, so it surfaces as a `framework` error
  // whose code picks the sentence.
  FakeExtensionRegistry::fail(activation, RegistryError::of(RegistryErrorCode::requestCanceled));
  f.scheduler.run_pending();
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE(**out);
  EXPECT_EQ((**out)->kind, Case::framework);
  EXPECT_EQ((**out)->errorDescription(), "Network extension installation was canceled. Retry when you are ready.");
  EXPECT_TRUE((**out)->isRetryable());
  // Only success is remembered, and a failure also clears the pending state, so the caller may try
  // again.
  EXPECT_FALSE(f.coordinator.hasActivated(kId));
  EXPECT_FALSE(f.coordinator.isPending());
}

TEST(ActivationCoordinator, ResultCodesOtherThanCompletedAreErrorsAndNotRemembered) {
  struct Row {
    int result;
    Case expected;
    bool retryable;
    const char* text;
  };
  // Result 1 has a case of its own, while 7 is an example of a value that falls through to
  // unknownResult.
  const Row rows[] = {
      {1, Case::rebootRequired, false,
       "The network extension was installed and will be available after this Mac restarts."},
      {7, Case::unknownResult, true, "The network extension returned an unknown installation result."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result);
    Fixture f;
    f.own.reset();
    auto out = f.start();
    FakeExtensionRegistry::finish(f.registry.last(Kind::activation), row.result);
    f.scheduler.run_pending();
    // Both layers must be filled before the lines below dereference them twice; the order of the
    // test keeps an unanswered box from being read.
    ASSERT_TRUE(out->has_value() && **out);
    EXPECT_EQ((**out)->kind, row.expected);
    EXPECT_EQ((**out)->isRetryable(), row.retryable);
    EXPECT_EQ((**out)->errorDescription(), row.text);
    EXPECT_FALSE(f.coordinator.hasActivated(kId));
    // The next call asks the registry again.
    auto again = f.start();
    // A count of 2 shows that the failure was neither remembered as success nor left pending:
    // either would have answered this call without a request.
    EXPECT_EQ(f.registry.count(Kind::activation), 2u);
    // Ends the second activation too, so that its coroutine completes before the fixture goes
    // away.
    FakeExtensionRegistry::finish(f.registry.last(Kind::activation), 0);
    f.scheduler.run_pending();
  }
}

TEST(ActivationCoordinator, TheModelsFormCarriesTheCaseNameAndSentence) {
  Fixture f;
  f.own.reset();
  // Here a single optional tells whether the call has returned; success or failure is inside the
  // Result.
  std::optional<kit::Result<void>> out;
  [](Fixture& f, std::optional<kit::Result<void>>& out) -> Task<void> {
    out = co_await f.coordinator.activate(kId, [] {});
  }(f, out).detach();
  FakeExtensionRegistry::fail(f.registry.last(Kind::activation), RegistryError::of(RegistryErrorCode::requestSuperseded));
  f.scheduler.run_pending();
  ASSERT_TRUE(out && !out->ok());
  // The code is the case name, not the registry's number, which shows only through the sentence it
  // selects.
  EXPECT_EQ(out->error().code, "framework");
  EXPECT_EQ(out->error().description, "Another network extension request is already pending. Wait a moment, then try again.");
}

// The rows stand on both sides of each border of the refusals: 1 and 2, 10 and 11, then 12, 13 and
// 14.
TEST(ActivationError, UserMessagesAndRetryClassification) {
  const std::string generic =
      "The network extension could not be installed. Retry once, then open Diagnostics if the problem continues.";
  struct Row {
    int code;
    std::string prefix;
    bool retryable;
  };
  const Row rows[] = {
      {0, generic, true},
      {1, generic, true},
      {2, "This build does not have the required Network Extension permission.", false},
      {3, "Move Corvane to the Applications folder", false},
      {4, "This Corvane package is incomplete.", false},
      {7, "This Corvane package is incomplete.", false},
      {8, "This copy of Corvane is damaged", false},
      {9, "This copy of Corvane is damaged", false},
      {10, "macOS or your organization blocked this network extension.", false},
      {11, "Network extension installation was canceled.", true},
      {12, "Another network extension request is already pending. Wait a moment, then try again.", true},
      {13, "macOS or your organization blocked this network extension.", false},
      {14, generic, true},
      {99, generic, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    auto error = SystemExtensionActivationError::framework(RegistryError{kRegistryErrorDomain, row.code, "x"});
    // rfind from position 0 can match only at the very start, so a result of 0 means the text
    // begins with the prefix and a row may quote just its opening.
    EXPECT_EQ(error.errorDescription().rfind(row.prefix, 0), 0u) << error.errorDescription();
    EXPECT_EQ(error.isRetryable(), row.retryable);
  }
  // Inside the registry's domain 9 would mean a damaged copy and no retry; under "posix" the same
  // number gets the general sentence and may be retried.
  auto foreign = SystemExtensionActivationError::framework(RegistryError{"posix", 9, "EBADF"});
  EXPECT_EQ(foreign.errorDescription(), generic);
  EXPECT_TRUE(foreign.isRetryable());
  // Equality reaches into the registry error, so two framework errors that differ only in code are
  // different.
  EXPECT_NE(foreign, SystemExtensionActivationError::framework(RegistryError{"posix", 10, "EBADF"}));
}

TEST(ActivationPolicy, TheOwnCopyIsReadFromItsBundle) {
  kit::testing::TempDir dir;
  // The directory name and the identifier inside the file are set separately, which lets "b" name
  // another provider. The temporary stream closes at the end of its statement, so the file is
  // complete before it is read.
  auto write = [&](const std::string& bundle, const std::string& json) {
    std::filesystem::create_directories(dir.path() / (bundle + ".provider"));
    std::ofstream(dir.path() / (bundle + ".provider") / "info.json") << json;
  };
  // Only "a" is usable; each of the others has one flaw: a foreign identifier, an empty build, a
  // build that is a number, and text that is not JSON.
  write("a", R"({"CFBundleIdentifier":"a","CFBundleVersion":"42","CFBundleShortVersionString":"1.4"})");
  write("b", R"({"CFBundleIdentifier":"other","CFBundleVersion":"42","CFBundleShortVersionString":"1.4"})");
  write("c", R"({"CFBundleIdentifier":"c","CFBundleVersion":"","CFBundleShortVersionString":"1.4"})");
  write("d", R"({"CFBundleIdentifier":"d","CFBundleVersion":42,"CFBundleShortVersionString":"1.4"})");
  write("e", "not json");
  EXPECT_EQ(bundledExtensionVersion(dir.path(), "a"), (ExtensionVersion{"a", "42", "1.4"}));
  EXPECT_FALSE(bundledExtensionVersion(dir.path(), "b"));
  EXPECT_FALSE(bundledExtensionVersion(dir.path(), "c"));
  EXPECT_FALSE(bundledExtensionVersion(dir.path(), "d"));
  EXPECT_FALSE(bundledExtensionVersion(dir.path(), "e"));
  EXPECT_FALSE(bundledExtensionVersion(dir.path(), "missing"));
  // Bundle "a" exists under the root, but a slash in the identifier is refused before any path is
  // tried.
  EXPECT_FALSE(bundledExtensionVersion(dir.path(), "../a"));
  // The probe's build skips the identifier check.
  EXPECT_EQ(bundledExtensionBuild(dir.path(), "b"), "42");
  // The empty build that ruled out "c" above is returned here as it stands, since this reader
  // checks only that the value is text.
  EXPECT_EQ(bundledExtensionBuild(dir.path(), "c"), "");
  EXPECT_FALSE(bundledExtensionBuild(dir.path(), "d"));
}

TEST(StatusProbe, ClassifiesEveryAnswer) {
  using P = NetworkExtensionProbe;
  struct Row {
    const char* name;
    std::vector<ExtensionInstallation> copies;
    std::optional<std::string> own;
    P expected;
  };
  // In the row "waiting copy being removed", the first copy is skipped together with its waiting
  // flag, and the second is disabled yet staying. Nothing is ready or waiting and not all copies
  // are leaving, so the answer is notInstalled.
  const Row rows[] = {
      {"same build", {copy_of("41"), copy_of("42")}, "42", P::ready},
      {"own build unknown", {copy_of("41")}, std::nullopt, P::ready},
      {"other build", {copy_of("41")}, "42", P::installedOtherBuild},
      {"enabled but removing", {copy_of("42", true, false, true)}, "42", P::uninstalling},
      {"awaiting approval", {copy_of("42", false, true)}, "42", P::awaitingApproval},
      {"waiting copy being removed", {copy_of("42", false, true, true), copy_of("42", false)}, "42", P::notInstalled},
      {"nothing", {}, "42", P::notInstalled},
      {"disabled only", {copy_of("42", false)}, "42", P::notInstalled},
      {"only removing", {copy_of("41", false, false, true), copy_of("42", true, true, true)}, "42", P::uninstalling},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualScheduler scheduler;
    FakeExtensionRegistry registry;
    SystemExtensionStatusProbe probe(scheduler, registry.submitter(), [&](const std::string&) { return row.own; }, kId);
    std::optional<P> out;
    // As in the fixture, the box and the probe are passed as parameters, and the box stays empty
    // until run() answers.
    [](SystemExtensionStatusProbe& probe, std::optional<P>& out) -> Task<void> {
      out = co_await probe.run(std::chrono::seconds(3));
    }(probe, out).detach();
    ASSERT_EQ(registry.requests.size(), 1u);
    EXPECT_EQ(registry.requests[0]->kind, Kind::properties);
    // Neither of these ends a probe.
    FakeExtensionRegistry::askApproval(registry.requests[0]);
    // An early finish makes the coordinator fall back to an install, whereas the probe goes on
    // waiting for the properties.
    FakeExtensionRegistry::finish(registry.requests[0], 0);
    // A probe only asks, so it turns a replacement down where the coordinator would agree to it.
    EXPECT_EQ(FakeExtensionRegistry::askReplacement(registry.requests[0], kOwn, kOwn), ReplacementAction::cancel);
    scheduler.run_pending();
    EXPECT_FALSE(out);
    FakeExtensionRegistry::answerProperties(registry.requests[0], row.copies);
    scheduler.run_pending();
    // An empty box also compares unequal to the expected value, so this covers a missing answer as
    // well.
    EXPECT_EQ(out, row.expected);
    scheduler.run_until_idle();  // the time limit passing later changes nothing
    EXPECT_EQ(out, row.expected);
  }
}

TEST(StatusProbe, NoAnswerInTimeOrAFailureIsNoAnswer) {
  using P = NetworkExtensionProbe;
  // The first pass lets the time limit run out, the second has the registry fail the request; the
  // caller cannot tell them apart.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    VirtualScheduler scheduler;
    FakeExtensionRegistry registry;
    SystemExtensionStatusProbe probe(scheduler, registry.submitter(), [](const std::string&) { return "42"; }, kId);
    std::optional<P> out;
    [](SystemExtensionStatusProbe& probe, std::optional<P>& out) -> Task<void> {
      out = co_await probe.run(std::chrono::seconds(3));
    }(probe, out).detach();
    auto request = registry.requests.at(0);
    // Saved now, because the request's own pointer is cleared when the probe ends.
    auto* delegate = request->delegate;
    if (fails) {
      FakeExtensionRegistry::fail(request, RegistryError::of(RegistryErrorCode::unknown));
      scheduler.run_pending();
    } else {
      // The limit is the three seconds given to run(): at 2999 ms the probe still waits, and one
      // more millisecond ends it.
      scheduler.advance(std::chrono::milliseconds(2999));
      EXPECT_FALSE(out);
      scheduler.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(out, P::noAnswer);
    EXPECT_FALSE(request->delegate);
    // This copy would classify as ready, so the last check would notice if a late answer replaced
    // the first outcome.
    delegate->foundProperties(*request, {copy_of("42")});  // late answer
    scheduler.run_until_idle();
    EXPECT_EQ(out, P::noAnswer);
  }
}

}  // namespace
}  // namespace app
