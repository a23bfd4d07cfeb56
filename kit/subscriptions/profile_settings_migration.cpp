/*
 * Moves saved group choices from the entry of an old profile text to that of a new one, each entry
 * keyed by its text's digest. Each choice is tested against the groups of the new text after
 * overrides. The old entry goes last, so a failed load or save returns with it still in place.
 */
#include "kit/subscriptions/profile_settings_migration.h"

#include <algorithm>

#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/profiles/profile_override_compiler.h"
#include "kit/stores/routing_resource_store.h"

namespace kit {

std::string profile_settings_key(std::string_view yaml) { return "sha256:" + sha256_hex(to_bytes(yaml)); }

Result<ProfileSettingsMigrationReport> ProfileSettingsMigration::migrate(
    ProxySelectionStore& store, std::string_view fromYAML, std::string_view toYAML,
    const std::optional<ProfileOverride>& overrides) {
  ProfileSettingsMigrationReport report;
  const std::string from = profile_settings_key(fromYAML);
  const std::string to = profile_settings_key(toYAML);
  // Equal texts share one key, so going on would end by removing the entry just saved.
  if (from == to) return report;
  std::string compiled(toYAML);
  if (overrides) {
    // A record that no longer compiles leaves the plain text to compare with.
    if (auto c = ProfileOverrideCompiler::apply(*overrides, toYAML); c.ok()) compiled = std::move(c->yaml);
  }
  // A failed inspection is not returned as an error: the group list stays empty and every saved
  // choice counts as dropped.
  auto summary = ProfileConfigurationInspector::inspect(compiled, {});
  const std::vector<ProxyGroupConfigurationSummary> groups =
      summary.ok() ? summary->proxyGroups : std::vector<ProxyGroupConfigurationSummary>{};
  for (ProxySelectionStore::Kind kind : {ProxySelectionStore::Kind::verified, ProxySelectionStore::Kind::user}) {
    KIT_TRY(ProxySelections old, store.load(kind, from));
    if (old.empty()) continue;
    ProxySelections kept;
    for (const auto& [group, member] : old) {
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&group = group](const ProxyGroupConfigurationSummary& s) { return s.name == group; });
      const bool stays = g != groups.end() && (!g->providers.empty() ||
                                               std::find(g->members.begin(), g->members.end(), member) != g->members.end());
      if (stays) {
        kept.emplace(group, member);
        // Counted before the merge below, so a choice that the new text's own entry then replaces
        // still counts as carried.
        ++report.carried;
      } else {
        ++report.dropped;
      }
    }
    KIT_TRY(ProxySelections existing, store.load(kind, to));
    // What the new text already has saved wins over what is carried over.
    for (auto& [group, member] : existing) kept[group] = member;
    KIT_TRY_VOID(store.save(kind, to, kept));
  }
  KIT_TRY_VOID(store.remove(from));
  return report;
}

}  // namespace kit
