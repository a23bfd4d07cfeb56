/*
 * Keeps each provider configuration as one JSON file named after its identifier, and builds the
 * managers that edit those files. Reading goes from directory to text to JSON to manager fields;
 * saving goes the other way, through a temporary file renamed into place. The map seen_ mirrors
 * file names and contents: save and remove update it before they fire the change signal, so the
 * watcher's later rescan does not announce the same change again. Managers of one identifier share
 * a session through weak references in sessions_.
 */
#include "desktop/model/provider/json_provider_preferences.h"

#include <QFileSystemWatcher>
#include <QString>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop/model/runtime/sleep.h"
#include "kit/values/active_profile.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kSuffix = ".json";

std::string to_hex(const kit::Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The inverse of to_hex: "a7" gives 10 * 16 + 7 = 167. Odd length, uppercase digits or any other
// character reject the whole text, so no partly decoded bytes come back; empty text gives empty
// bytes, not none.
std::optional<kit::Bytes> from_hex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  kit::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<ProviderManagerClass> class_from_name(const std::string& name) {
  if (name == "tunnelProvider") return ProviderManagerClass::tunnelProvider;
  if (name == "transparentProxy") return ProviderManagerClass::transparentProxy;
  return std::nullopt;
}

// The identifier is not written, since the file name carries it. Optional fields are left out when
// unset, so from_json reads them back as unset rather than as empty values.
Json to_json(const ProviderManager& m) {
  Json j;
  j["managerClass"] = std::string(manager_class_name(m.managerClass()));
  j["localizedDescription"] = m.localizedDescription;
  j["enabled"] = m.isEnabled;
  if (m.protocolConfiguration) {
    const auto& p = *m.protocolConfiguration;
    Json protocol;
    protocol["kind"] = p.isTunnelProviderProtocol ? "tunnelProvider" : "other";
    if (p.providerBundleIdentifier) protocol["providerBundleIdentifier"] = *p.providerBundleIdentifier;
    protocol["serverAddress"] = p.serverAddress;
    if (p.providerConfiguration) protocol["providerConfiguration"] = to_hex(*p.providerConfiguration);
    j["protocol"] = protocol;
  }
  return j;
}

// Fills the manager's settings from a file's JSON; a field of the wrong
// type reads as absent, so a damaged file never passes for ours.
void from_json(const Json& j, ProviderManager& m) {
  m.localizedDescription = j.contains("localizedDescription") && j["localizedDescription"].is_string()
                               ? j["localizedDescription"].get<std::string>()
                               : std::string();
  m.isEnabled = j.contains("enabled") && j["enabled"].is_boolean() && j["enabled"].get<bool>();
  m.protocolConfiguration.reset();
  if (!j.contains("protocol") || !j["protocol"].is_object()) return;
  const auto& p = j["protocol"];
  ProviderProtocol protocol;
  // A missing or non-string kind compares unequal and counts as a foreign protocol, overriding the
  // struct's default of true.
  protocol.isTunnelProviderProtocol = p.contains("kind") && p["kind"] == "tunnelProvider";
  if (p.contains("providerBundleIdentifier") && p["providerBundleIdentifier"].is_string())
    protocol.providerBundleIdentifier = p["providerBundleIdentifier"].get<std::string>();
  if (p.contains("serverAddress") && p["serverAddress"].is_string())
    protocol.serverAddress = p["serverAddress"].get<std::string>();
  if (p.contains("providerConfiguration") && p["providerConfiguration"].is_string())
    protocol.providerConfiguration = from_hex(p["providerConfiguration"].get<std::string>());
  m.protocolConfiguration = std::move(protocol);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

kit::Error store_error(std::string_view what, const fs::path& path) {
  return kit::make_error("providerPreferencesFailed",
                         "The provider configuration could not be " + std::string(what) + " (" + path.string() + ").");
}

}  // namespace

fs::path JsonProviderPreferences::default_directory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "/tmp") / ".config";
  }
  return base / "corvane" / "providers";
}

kit::Result<std::shared_ptr<JsonProviderPreferences>> JsonProviderPreferences::open(fs::path directory,
                                                                                    ConnectionFactory connections,
                                                                                    Scheduler& scheduler) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec || !fs::is_directory(directory)) return store_error("stored: no directory", directory);
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, ec);
  // The constructor is private, out of reach of make_shared. The object must be owned by a
  // shared_ptr before loadAll or makeManager calls shared_from_this.
  std::shared_ptr<JsonProviderPreferences> prefs(new JsonProviderPreferences(std::move(directory), std::move(connections), scheduler));
  // Read before watching, so the first notice is compared with real contents and files already
  // present are not announced as changes.
  prefs->seen_ = prefs->read_directory();
  prefs->watch();
  return prefs;
}

JsonProviderPreferences::~JsonProviderPreferences() = default;

void JsonProviderPreferences::watch() {
  watcher_ = std::make_unique<QFileSystemWatcher>();
  watcher_->addPath(QString::fromStdString(directory_.string()));
  // The watcher is both sender and context and is owned by this object, so the connection ends
  // with it and the captured this is not used afterwards.
  QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, watcher_.get(),
                   [this](const QString&) { rescan(); });
}

fs::path JsonProviderPreferences::file_of(const std::string& identifier) const {
  return directory_ / (identifier + std::string(kSuffix));
}

std::map<std::string, std::string> JsonProviderPreferences::read_directory() const {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory_, ec)) {
    auto name = entry.path().filename().string();
    // The length test drops a file named just .json, whose identifier would be empty. The suffix
    // test also hides the .json.tmp files that save writes.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix) || !entry.is_regular_file()) continue;
    if (auto text = read_file(entry.path())) files.emplace(name, std::move(*text));
  }
  return files;
}

void JsonProviderPreferences::rescan() {
  auto now = read_directory();
  if (now == seen_) return;
  seen_ = std::move(now);
  configurationChanged.fire();
}

std::shared_ptr<ProviderConnection> JsonProviderPreferences::connection_for(ProviderManagerClass managerClass,
                                                                            const std::string& identifier) {
  // The first lookup inserts an empty weak pointer, whose lock gives null and leads to the
  // factory. The map owns nothing, so once the last holder drops a session, the next request makes
  // a new one.
  if (auto existing = sessions_[identifier].lock()) return existing;
  auto made = connections_(managerClass, identifier);
  sessions_[identifier] = made;
  return made;
}

Task<kit::Result<std::vector<std::shared_ptr<ProviderManager>>>> JsonProviderPreferences::loadAll(
    ProviderManagerClass managerClass) {
  co_await next_turn(scheduler_);
  std::vector<std::shared_ptr<ProviderManager>> out;
  for (const auto& [name, text] : read_directory()) {
    // With exceptions off, broken JSON comes back as a discarded value, so one damaged file is
    // skipped and the rest still load.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("managerClass") || !j["managerClass"].is_string()) continue;
    auto cls = class_from_name(j["managerClass"].get<std::string>());
    if (cls != managerClass) continue;
    auto identifier = name.substr(0, name.size() - kSuffix.size());
    auto manager = std::make_shared<ProviderManager>(managerClass, identifier, shared_from_this(),
                                                     connection_for(managerClass, identifier));
    from_json(j, *manager);
    out.push_back(std::move(manager));
  }
  co_return out;
}

// Nothing reaches the disk until the manager is saved, so loadAll does not list it before then;
// its session is set up at once, though, under the new identifier.
std::shared_ptr<ProviderManager> JsonProviderPreferences::makeManager(ProviderManagerClass managerClass) {
  auto identifier = kit::make_uuid();
  return std::make_shared<ProviderManager>(managerClass, identifier, shared_from_this(),
                                           connection_for(managerClass, identifier));
}

Task<kit::Result<void>> JsonProviderPreferences::save(ProviderManager& manager) {
  auto path = file_of(manager.identifier());
  auto text = to_json(manager).dump(2);
  auto temporary = path;
  // For abc.json this is abc.json.tmp in the same directory, so the rename stays within one file
  // system and replaces the old file in one step; a reader finds the old contents or the new.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings out write errors the stream still buffers; returning here leaves the
    // previous configuration file as it was.
    if (!out.flush()) co_return store_error("saved", path);
  }
  std::error_code ec;
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  fs::rename(temporary, path, ec);
  if (ec) co_return store_error("saved", path);
  seen_[path.filename().string()] = text;
  configurationChanged.fire();
  co_await next_turn(scheduler_);
  co_return kit::ok();
}

// The manager is used after the wait, so it must outlive the whole task. On a missing or
// unparsable file its settings stay untouched, as from_json runs last.
Task<kit::Result<void>> JsonProviderPreferences::load(ProviderManager& manager) {
  co_await next_turn(scheduler_);
  auto path = file_of(manager.identifier());
  auto text = read_file(path);
  if (!text) co_return kit::make_error("providerConfigurationMissing", "The provider configuration no longer exists.");
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) co_return store_error("read", path);
  from_json(j, manager);
  co_return kit::ok();
}

Task<kit::Result<void>> JsonProviderPreferences::remove(ProviderManager& manager) {
  auto path = file_of(manager.identifier());
  std::error_code ec;
  // The call returns false, with no error set, when the file was already gone; that counts as a
  // failure too, and no signal fires.
  if (!fs::remove(path, ec) || ec) co_return kit::make_error("providerConfigurationMissing",
                                                            "The provider configuration no longer exists.");
  seen_.erase(path.filename().string());
  configurationChanged.fire();
  co_await next_turn(scheduler_);
  co_return kit::ok();
}

}  // namespace app
