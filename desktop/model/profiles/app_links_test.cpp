/*
 * Drives ProfileLibrary through opened links and through sealed profile archives. For links, the
 * library's hooks are replaced by recorders: a test opens a URL, lets the scheduler run until
 * idle, then compares the recorded calls, the library's state or the log. The archive test needs
 * two libraries, one that seals its profiles and one that imports them, and checks after each
 * attempt what the second one holds and which message it shows.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "kit/codecs/portable_archive.h"

namespace app {
namespace {

using testing::LibraryFixture;
using Kind = TunnelState::Kind;

// A library whose link actions are recorded.
struct Links : LibraryFixture {
  // Holds the calls of the latest open() alone, since each open() starts by clearing it.
  std::vector<std::string> calls;
  explicit Links(bool consent = true, bool confirmed = true) : LibraryFixture(consent) {
    // Stored before any link is opened, so that by default connect, mode and profile links act
    // without the question.
    if (confirmed) (void)defaults.set(ProfileLibrary::kLinkActionsConfirmedKey, true);
    links.showPrivacyDisclosure = [this] { calls.push_back("privacy"); };
    links.askLinkConfirmation = [this] { calls.push_back("confirm?"); };
    links.navigate = [this](const std::string& section) { calls.push_back("navigate " + section); };
    links.checkForUpdates = [this] { calls.push_back("check-updates"); };
    links.setRoutingMode = [this](kit::RoutingMode mode) -> Task<void> {
      calls.push_back("mode " + std::string(kit::routing_mode_name(mode)));
      co_return;
    };
  }
  std::vector<std::string> open(const std::string& url) {
    calls.clear();
    lib().handleExternalURL(url);
    // The library detaches the tasks a link starts, so they must run to their end before calls or
    // state are compared.
    scheduler.run_until_idle();
    return calls;
  }
};

using Calls = std::vector<std::string>;

TEST(AppLinks, TheActionTable) {
  Links f;
  f.importFile("Work.yaml", testing::kProfileA);
  f.importFile("Home.yaml", testing::kProfileA);
  f.importFile("Home2.yaml", testing::kProfileB);
  f.run(f.lib().renameProfile(f.lib().profiles()[2].id, "Home 2"));
  // Profiles are listed in the order of import: 0 is Work, 1 is Home.
  const auto work = f.lib().profiles()[0].id, home = f.lib().profiles()[1].id;
  struct Case {
    std::string url;
    Calls calls;
  };
  // Scheme, action and query names are read in any case, and the section and mode values reach the
  // hooks in lower case. An empty list means that no hook runs, as for a missing section or an
  // unknown mode.
  const std::vector<Case> cases = {
      {"corvane://navigate?section=Rules", {"navigate rules"}},
      {"CORVANE://NAVIGATE?Section=dns&section=proxies", {"navigate dns"}},
      {"corvane://navigate", {}},
      {"corvane://navigate?section=", {}},
      {"corvane://mode?mode=Global", {"mode global"}},
      {"corvane://Mode?MODE=direct", {"mode direct"}},
      {"corvane://mode?mode=fast", {}},
      {"corvane://check-updates", {"check-updates"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.open(c.url), c.calls) << c.url;

  // "profile": a valid id wins over the name; a bad id falls back to it;
  // the first profile of an equal name is taken.
  f.open("corvane://profile?ID=" + work + "&name=Home");
  // The query name was written "ID" and is still found, because names are lowered when the link is
  // read.
  EXPECT_EQ(f.lib().activeProfileID(), work);
  // The id has 10 characters where a UUID has 36, so the name decides.
  f.open("corvane://profile?id=not-a-uuid&name=Home");
  EXPECT_EQ(f.lib().activeProfileID(), home);
  EXPECT_TRUE(f.log.contains("stage=handleExternalURL targetName matchedID=" + home));
  // Names are compared with their case, so "home" finds nothing and the active profile stays.
  f.open("corvane://profile?name=home");
  EXPECT_TRUE(f.log.contains("stage=handleExternalURL targetName notFound"));
  EXPECT_EQ(f.lib().activeProfileID(), home);
  // Profile names never reach the log.
  for (const auto& record : f.log.records) EXPECT_EQ(record.message.find("Home"), std::string::npos) << record.message;

  // An unknown action goes to the subscription link parser.
  f.open("corvane://frobnicate");
  // This is the parser's own description and not the general sentence, so its error code carries
  // the prefix that handleExternalURL() looks for.
  EXPECT_EQ(f.lib().externalSubscriptionLinkError(), "This link does not hold a subscription address.");
  EXPECT_FALSE(f.lib().pendingExternalSubscription());
  // Shown once: the alert's dismissal clears it.
  f.lib().dismissExternalSubscriptionLinkError();
  EXPECT_FALSE(f.lib().externalSubscriptionLinkError());
}

// Covers the two gates in turn: first without consent, then with consent but before the user has
// allowed links to act.
TEST(AppLinks, ConsentIsNeverRecordedAndTheFirstActionAsks) {
  {
    Links f(/*consent=*/false);
    EXPECT_EQ(f.open("corvane://connect"), Calls{"privacy"});
    EXPECT_EQ(f.open("corvane://toggle"), Calls{"privacy"});
    // Without consent a mode link is dropped in silence: neither the privacy page nor the question
    // appears.
    EXPECT_EQ(f.open("corvane://mode?mode=global"), Calls{});
    EXPECT_FALSE(f.model->hasAcceptedPrivacyDisclosure());
    EXPECT_EQ(f.model->state(), TunnelState::of(Kind::privacyConsentRequired));
  }
  Links f(/*consent=*/true, /*confirmed=*/false);
  f.importFile("Work.yaml", testing::kProfileA);
  EXPECT_EQ(f.open("corvane://connect"), Calls{"confirm?"});
  // The whole URL is kept, since it is opened again once the user agrees.
  EXPECT_EQ(f.lib().pendingLinkAction(), "corvane://connect");
  // Asking alone must not start the tunnel.
  EXPECT_EQ(f.provider().starts, 0);
  // Agreeing runs the waiting link itself; the test does not open it a second time.
  f.lib().confirmLinkActions(true);
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.model->state(), TunnelState::of(Kind::connected));
  // Once allowed, links act without asking.
  EXPECT_EQ(f.open("corvane://mode?mode=rule"), Calls{"mode rule"});
  // The tunnel is connected at this point, so the toggle stops it.
  f.open("corvane://toggle");
  EXPECT_EQ(f.model->state(), TunnelState::of(Kind::disconnected));
}

TEST(AppLinks, SubscriptionLinksWaitForTheUserAndOpenedFilesForTheirWord) {
  Links f;
  // The address is percent-encoded inside the query: "%3A%2F%2F" stands for "://", and the pending
  // request holds the decoded form.
  f.open("corvane://install-config?url=https%3A%2F%2F127.0.0.1%3A9%2Fa");
  ASSERT_TRUE(f.lib().pendingExternalSubscription());
  const auto first = *f.lib().pendingExternalSubscription();
  EXPECT_EQ(first.url, "https://127.0.0.1:9/a");
  // The second link takes the place of the first, under a new id.
  f.open("corvane://subscribe?url=https%3A%2F%2F127.0.0.1%3A9%2Fb");
  const auto second = *f.lib().pendingExternalSubscription();
  EXPECT_NE(first.id, second.id);
  // The older sheet no longer matches: nothing is downloaded.
  std::optional<bool> accepted;
  // The coroutine reads its captures from the lambda object, which lives only to the end of this
  // statement, so the task has to finish inside run().
  f.run([&]() -> Task<void> { accepted = co_await f.lib().acceptExternalSubscription(first); }());
  EXPECT_EQ(accepted, false);
  // No message either: the mismatch is found before a download is tried.
  EXPECT_EQ(f.lib().profileMessage(), std::nullopt);

  // A file opened with the app enters the library and waits.
  f.importFile("Work.yaml", testing::kProfileA);
  // Work is the active profile, and opening another file must not take its place.
  const auto active = *f.lib().activeProfileID();
  auto path = f.write("Opened.yaml", testing::kProfileB);
  f.open("file://" + path.string());
  EXPECT_EQ(f.lib().profiles().size(), 2u);
  EXPECT_EQ(f.lib().activeProfileID(), active);
  EXPECT_EQ(f.lib().profileMessage(), "Profile imported into library.");
  ASSERT_TRUE(f.lib().pendingOpenedProfileID());
  const auto opened = *f.lib().pendingOpenedProfileID();
  // The user's yes makes the opened profile active and ends the wait.
  f.run(f.lib().confirmOpenedProfile(true));
  EXPECT_EQ(f.lib().activeProfileID(), opened);
  EXPECT_FALSE(f.lib().pendingOpenedProfileID());
}

TEST(ProfileArchives, SealOpenRoundTripWrongPasswordAndTheSizeLimit) {
  LibraryFixture a;
  std::optional<kit::Bytes> sealed;
  a.run([&]() -> Task<void> { sealed = co_await a.lib().makeProfileArchive("correct horse"); }());
  // An empty library yields a message and no archive at all.
  EXPECT_FALSE(sealed);
  EXPECT_EQ(a.lib().profileMessage(), "No profiles available to export.");

  a.importFile("Work.yaml", testing::kProfileA);
  a.importFile("Home.yaml", testing::kProfileB);
  a.run([&]() -> Task<void> { sealed = co_await a.lib().makeProfileArchive("correct horse"); }());
  ASSERT_TRUE(sealed);
  // The busy mark must be gone once the archive is made.
  EXPECT_FALSE(a.model->operations().isTransferringProfiles);
  const auto archive = a.write("Corvane-Profiles", kit::to_string(*sealed));

  LibraryFixture b;
  b.importFile("Mine.yaml", testing::kProfileB);
  const auto mine = *b.lib().activeProfileID();
  std::optional<bool> merged;
  // Each call overwrites merged, so it is checked right after the import it belongs to.
  auto import = [&](std::filesystem::path file, std::string password) {
    b.run([&]() -> Task<void> { merged = co_await b.lib().importProfileArchive(file, password); }());
  };
  import(archive, "wrong horse");
  EXPECT_EQ(merged, false);
  EXPECT_EQ(b.lib().profileMessage(), "The password does not open this archive.");
  // A wrong password leaves the library as it was.
  EXPECT_EQ(b.lib().profiles().size(), 1u);

  import(archive, "correct horse");
  EXPECT_EQ(merged, true);
  // One profile of its own and two imported make 3. Mine and Home hold the same text, so equal
  // content is not folded into one profile.
  EXPECT_EQ(english_text(b.lib().profileMessage().value_or("")), "3 profiles are available after secure import.");
  EXPECT_EQ(b.lib().activeProfileID(), mine);
  // Imported profiles follow the library's own: index 0 is Mine, index 1 is Work.
  EXPECT_EQ(b.lib().profiles()[1].profile.yaml, testing::kProfileA);

  // One byte over the limit fails before reading; the limit itself is read.
  auto big = b.write("big", "");
  // The limit is 72 * 1024 * 1024 = 75497472 bytes, so this file has 75497473. Resizing gives it
  // that length without writing the content.
  std::filesystem::resize_file(big, ProfileLibrary::kMaximumArchiveBytes + 1);
  import(big, "correct horse");
  // The size and the limit stay values of the message, filled in after the
  // lookup, the limit written as the app writes sizes.
  const auto refused = split_keyed_text(b.lib().profileMessage().value_or(""));
  // The text is made of two sentences, each with its own key and arguments.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].key, "The archive is too large (%lld bytes).");
  EXPECT_EQ(refused[0].arguments, std::vector<std::string>{"75497473"});
  EXPECT_EQ(english_text(b.lib().profileMessage().value_or("")),
            "The archive is too large (75497473 bytes). The limit is 72 MB.");
  std::filesystem::resize_file(big, ProfileLibrary::kMaximumArchiveBytes);
  import(big, "correct horse");
  EXPECT_TRUE(b.lib().profileMessageIsError());
  // At exactly the limit the import still fails, as the file holds no archive, but the reason must
  // not be its size.
  EXPECT_EQ(english_text(b.lib().profileMessage().value_or("")).find("The archive is too large"), std::string::npos);

  b.connect();
  import(archive, "correct horse");
  // The right password does not help while connected; the tunnel has to be stopped first.
  EXPECT_EQ(b.lib().profileMessage(), "Stop the secure connection before changing profiles.");
}

}  // namespace
}  // namespace app
