/*
 * Checks how DNS overrides are chosen for a profile, saved and read back. A table pins the default
 * derived from a profile's DNS summary. The projection test then follows the model as catalogs are
 * applied: a stored policy wins, otherwise the default is used, and a failed read falls back to
 * inherited with an error message. The save tests drive the model through its scheduler, where a
 * change is in flight until the posted result is drained, and the last test writes to a real
 * folder and reads it back through a second service object.
 */
#include <gtest/gtest.h>

#include "desktop/model/profiles/profile_test_fixture.h"
#include "desktop/model/tunnel/dns_runtime_policy_defaults.h"
#include "kit/stores/runtime_policy_stores.h"
#include "desktop/model/tunnel/kit_runtime_resources.h"

namespace app {
namespace {

using testing::LibraryFixture;
using Mode = kit::DNSRuntimeResolutionMode;
using Switch = kit::DNSRuntimeBoolean;

// The catalog holds one profile, and its id is repeated as the active id so that applying the
// catalog makes that profile active. Overrides travel beside the yaml and are not merged into it,
// so the raw text stays usable as the policy key.
kit::ProfileCatalog catalog_with(const std::string& yaml, std::optional<kit::ProfileOverride> overrides = std::nullopt) {
  kit::ActiveProfile profile{"Work", yaml, kit::date_from_unix_ms(1'700'000'000'000), std::nullopt, std::nullopt,
                             std::move(overrides)};
  return kit::ProfileCatalog{{kit::ManagedProfile{"id-1", profile}}, std::string("id-1"), {}};
}

// Marks the DNS section as present in every case; the table's "no section" row uses a
// default-constructed summary instead.
kit::ProfileConfigurationSummary dns_summary(bool enabled, kit::DNSResolutionMode mode, bool ipv6) {
  kit::ProfileConfigurationSummary summary;
  summary.dns.isPresent = true;
  summary.dns.isEnabled = enabled;
  summary.dns.resolutionMode = mode;
  summary.dns.ipv6Enabled = ipv6;
  return summary;
}

TEST(DNSRuntimePolicyDefaults, FakeIPWithoutIPv6UnlessTheProfileAsksOtherwise) {
  using R = kit::DNSResolutionMode;
  struct Row {
    const char* name;
    std::optional<kit::ProfileConfigurationSummary> summary;
    kit::DNSRuntimePolicy expected;
  };
  // Expected wherever the profile's own DNS is off or in normal mode: fake-IP is forced and IPv6
  // turned off, while the third setting stays with the profile. A profile already in fake-IP mode
  // with IPv6 on keeps its mode and has only IPv6 overridden.
  const kit::DNSRuntimePolicy fakeIPNoIPv6{Mode::fakeIP, Switch::off, Switch::followProfile};
  const Row rows[] = {
      {"no summary", std::nullopt, kit::DNSRuntimePolicy::inherited()},
      {"dns off", dns_summary(false, R::fakeIP, true), fakeIPNoIPv6},
      {"dns off, no section", kit::ProfileConfigurationSummary{}, fakeIPNoIPv6},
      {"normal", dns_summary(true, R::normal, true), fakeIPNoIPv6},
      {"fake-ip with ipv6", dns_summary(true, R::fakeIP, true), {Mode::followProfile, Switch::off, Switch::followProfile}},
      {"fake-ip without ipv6", dns_summary(true, R::fakeIP, false), kit::DNSRuntimePolicy::inherited()},
      {"redir-host", dns_summary(true, R::redirHost, true), kit::DNSRuntimePolicy::inherited()},
      {"other mode", dns_summary(true, R::unknown, false), kit::DNSRuntimePolicy::inherited()},
  };
  for (const auto& row : rows) EXPECT_EQ(default_dns_runtime_policy(row.summary), row.expected) << row.name;
}

TEST(DNSRuntimePolicyProjection, StoredPolicyElseTheDefaultElseTheLoadError) {
  LibraryFixture f;
  f.lib();
  // DNS disabled is the "dns off" case of the table above, so the default differs from inherited
  // and cannot be mistaken for an untouched policy.
  f.resources->summary = dns_summary(false, kit::DNSResolutionMode::normal, false);

  // No stored policy: the default of the profile's summary.
  f.run(f.lib().applyProfileCatalog(catalog_with(testing::kProfileA)));
  EXPECT_EQ(f.model->dnsRuntimePolicy, (kit::DNSRuntimePolicy{Mode::fakeIP, Switch::off, Switch::followProfile}));
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), std::nullopt);

  // A stored one, found by the text before the overrides (the summary is
  // of the text after them).
  const kit::DNSRuntimePolicy saved{Mode::redirHost, Switch::on, Switch::off};
  // Neither the inherited policy nor the default expected above equals this one, so finding it
  // proves that the store was consulted.
  f.resources->dnsPolicies[testing::kProfileA] = saved;
  kit::ProfileOverride overrides;
  overrides.customGroups.push_back(kit::CustomProxyGroup{});
  overrides.customGroups.back().name = "Mine";
  f.run(f.lib().applyProfileCatalog(catalog_with(testing::kProfileA, overrides)));
  EXPECT_EQ(f.model->dnsRuntimePolicy, saved);

  // Another profile has its own: here none, so its default.
  f.resources->summary = dns_summary(true, kit::DNSResolutionMode::fakeIP, false);
  // This summary defaults to inherited, so a policy left over from the previous profile would
  // show.
  f.run(f.lib().applyProfileCatalog(catalog_with(testing::kProfileB)));
  EXPECT_EQ(f.model->dnsRuntimePolicy, kit::DNSRuntimePolicy::inherited());

  // The store cannot be read: the profile is followed and the reason shown.
  f.resources->failDNSPolicies = kit::make_error("corrupt", "The stored DNS settings are damaged.");
  // The saved entry for this text is still in the store; getting inherited shows that a failed
  // read does not yield it.
  f.run(f.lib().applyProfileCatalog(catalog_with(testing::kProfileA)));
  EXPECT_EQ(f.model->dnsRuntimePolicy, kit::DNSRuntimePolicy::inherited());
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), "The stored DNS settings are damaged.");
  EXPECT_TRUE(f.model->dnsRuntimePolicyMessageIsError());

  // Without an active profile: inherited and no error, whatever the store.
  f.run(f.lib().applyProfileCatalog(kit::ProfileCatalog{}));
  EXPECT_EQ(f.model->dnsRuntimePolicy, kit::DNSRuntimePolicy::inherited());
  // The store failure is still set here, so an empty message also shows that the previous error
  // was cleared.
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), std::nullopt);
  EXPECT_FALSE(f.model->dnsRuntimePolicyMessageIsError());
}

// Waits for the model's pool work to post its answer.
template <typename Done>
void wait_until(LibraryFixture& f, Done done) {
  // Gives up after 400 rounds of up to 25 ms, about 10 seconds, without failing by itself; the
  // caller's next checks report the timeout.
  for (int i = 0; i < 400 && !done(); ++i) {
    f.scheduler.wait_for_posted(std::chrono::milliseconds(25));
    f.scheduler.run_until_idle();
  }
}

// The updating flag marks the end of the save, whether it succeeded or failed, so callers check
// the outcome themselves.
void run_save(LibraryFixture& f, kit::DNSRuntimePolicy policy) {
  f.model->setDNSRuntimePolicy(policy).detach();
  wait_until(f, [&] { return !f.model->isUpdatingDNSRuntimePolicy(); });
}

TEST(DNSRuntimePolicySave, PerProfileOffTheMainThreadWithItsOutcome) {
  LibraryFixture f;
  f.storesInline = false;  // the save runs on the pool, as in the application
  f.lib();
  wait_until(f, [&] { return f.model->manager() != nullptr; });
  const kit::DNSRuntimePolicy policy{Mode::normal, Switch::on, Switch::on};
  ASSERT_TRUE(f.model->canEditDNSRuntimePolicy());

  // Nothing drains the scheduler before the next wait, so the checks that follow see the save
  // still in flight.
  f.model->setDNSRuntimePolicy(policy).detach();
  // In flight: the gates are closed, a second request does nothing.
  EXPECT_TRUE(f.model->isUpdatingDNSRuntimePolicy());
  EXPECT_FALSE(f.model->canEditDNSRuntimePolicy());
  EXPECT_TRUE(f.model->hasPendingConfigurationUpdates());
  // Asks for a different policy from the first, so the checks after the wait would fail if this
  // request were queued or replaced it.
  f.model->setDNSRuntimePolicy(kit::DNSRuntimePolicy::inherited()).detach();
  wait_until(f, [&] { return !f.model->isUpdatingDNSRuntimePolicy(); });
  EXPECT_EQ(f.model->dnsRuntimePolicy, policy);
  EXPECT_EQ(f.resources->dnsPolicies.at(f.model->activeProfile()->yaml), policy);
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), "DNS overrides will apply on the next TUN connection.");
  EXPECT_FALSE(f.model->dnsRuntimePolicyMessageIsError());

  run_save(f, kit::DNSRuntimePolicy::inherited());
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), "DNS behavior will follow the active profile on the next TUN connection.");
  // Going back to inherited is stored as an entry of its own, not as a removal: at() would throw
  // if the key were gone.
  EXPECT_EQ(f.resources->dnsPolicies.at(f.model->activeProfile()->yaml), kit::DNSRuntimePolicy::inherited());

  // A failed save keeps the old policy and shows why.
  f.resources->failDNSPolicies = kit::make_error("unavailable", "The settings folder cannot be written.");
  run_save(f, policy);
  EXPECT_EQ(f.model->dnsRuntimePolicy, kit::DNSRuntimePolicy::inherited());
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), "The settings folder cannot be written.");
  EXPECT_TRUE(f.model->dnsRuntimePolicyMessageIsError());
  EXPECT_TRUE(f.model->canEditDNSRuntimePolicy());

  // While connected nothing is saved.
  f.resources->failDNSPolicies.reset();
  // The store works again by now, so an unchanged entry below comes from the connection and not
  // from a failed write.
  f.connect();
  EXPECT_FALSE(f.model->canEditDNSRuntimePolicy());
  f.model->setDNSRuntimePolicy(policy).detach();
  // Checked without waiting: a refused request never raises the flag.
  EXPECT_FALSE(f.model->isUpdatingDNSRuntimePolicy());
  EXPECT_EQ(f.resources->dnsPolicies.at(f.model->activeProfile()->yaml), kit::DNSRuntimePolicy::inherited());
}

// A profile given on its own (not through the library) gets the overrides
// saved for its text in an earlier run, as a library profile does.
TEST(DNSRuntimePolicySave, AProfileSetWithoutTheLibraryGetsThePolicySavedForItsText) {
  testing::ModelFixture f;
  f.make();
  f.run(f.model->prepare());
  const kit::DNSRuntimePolicy saved{Mode::redirHost, Switch::on, Switch::off};
  f.resources->dnsPolicies.insert_or_assign(std::string(testing::kProfileB), saved);
  // Setting the profile comes before the load, because the policy is looked up by the active
  // profile's text.
  f.model->setActiveProfile(kit::ActiveProfile{"Home", testing::kProfileB, kit::date_from_unix_ms(1), std::nullopt,
                                               std::nullopt, std::nullopt});
  f.run(f.model->loadDNSRuntimePolicy());
  EXPECT_EQ(f.model->dnsRuntimePolicy, saved);
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), std::nullopt);
  // A store that cannot be read: following the profile, and why.
  f.resources->failDNSPolicies = kit::make_error("corrupt", "The stored DNS settings are damaged.");
  f.run(f.model->loadDNSRuntimePolicy());
  EXPECT_EQ(f.model->dnsRuntimePolicy, kit::DNSRuntimePolicy::inherited());
  EXPECT_EQ(f.model->dnsRuntimePolicyMessage(), "The stored DNS settings are damaged.");
  EXPECT_TRUE(f.model->dnsRuntimePolicyMessageIsError());
}

TEST(DNSRuntimePolicySave, TheApplicationStoreKeepsEachProfilesPolicyAcrossLaunches) {
  kit::testing::TempRoot group;
  const kit::DNSRuntimePolicy a{Mode::fakeIP, Switch::on, Switch::followProfile};
  {
    KitRuntimeResourceServices services(group.root, std::nullopt, nullptr);
    // The outer dereference takes the successful read and the inner optional is the entry, so this
    // means nothing saved yet, not a read error.
    EXPECT_EQ(*services.storedDNSRuntimePolicy(testing::kProfileA), std::nullopt);
    ASSERT_TRUE(services.saveDNSRuntimePolicy(a, testing::kProfileA).ok());
  }
  // The first service object is gone and the root is opened again from its path, so the policy can
  // only come from disk.
  KitRuntimeResourceServices reopened(kit::AppGroupRoot::open(group.root.path()).value(), std::nullopt, nullptr);
  EXPECT_EQ(*reopened.storedDNSRuntimePolicy(testing::kProfileA), a);
  EXPECT_EQ(*reopened.storedDNSRuntimePolicy(testing::kProfileB), std::nullopt);
}

}  // namespace
}  // namespace app
