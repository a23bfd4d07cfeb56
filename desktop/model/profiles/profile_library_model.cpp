/*
 * Turns the state of the profile library, the custom rules, the routing resources and the tunnel
 * model into variants for QML pages, and the pages' calls into operations on those objects.
 * Getters build their values anew at each read; a change in any source ends in the one signal
 * changed(), on which the pages read again. Operations start as detached tasks that answer through
 * an optional JavaScript callback. The callback carries little more than success, while the
 * wording comes from the sources' message lines, localised here. Code that resumes after a wait
 * tests alive_ first, because the model may be gone by then.
 */
#include "desktop/model/profiles/profile_library_model.h"

#include <QCollator>
#include <QDateTime>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/profiles/profile_cloud_sync.h"
#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "kit/policies/subscription_usage_alert.h"
#include "kit/profiles/profile_override_compiler.h"
#include "kit/profiles/vesk_node_document.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/profiles/vesk_node_uri.h"
#include "kit/resources/routing_resource_refresh_policy.h"
#include "kit/rules/application_rule.h"
#include "kit/stores/value_json.h"

namespace app {
namespace {

QString library_text(const std::string& text) { return QString::fromStdString(text); }

// A model message in the user's language: each sentence's key looked up
// first, its values filled in after.
QString keyed_localized(std::string_view message) {
  QStringList sentences;
  for (const KeyedSentence& sentence : split_keyed_text(message)) {
    // Only the key goes through the language lookup. The arguments, such as a profile's name, are
    // filled in as they are, so a name that happens to equal a key is not translated.
    const QString key = QString::fromStdString(sentence.key);
    if (sentence.arguments.empty()) {
      sentences.append(AppLanguageController::localized(key));
      continue;
    }
    QVariantList arguments;
    for (const std::string& argument : sentence.arguments) arguments.append(QString::fromStdString(argument));
    sentences.append(AppLanguageController::localizedFormat(key, std::as_const(arguments)));
  }
  // The sentences are translated one at a time and joined by a single space. A message without
  // sentences gives an empty string.
  return sentences.join(QLatin1Char(' '));
}

QString library_localized(const std::optional<std::string>& text) { return text ? keyed_localized(*text) : QString(); }

QString iso_date(kit::Date date) {
  // The text is in UTC and ends in "Z", whatever the user's time zone; Qt::ISODate drops the
  // milliseconds. The view has to convert it before showing a local time.
  return QDateTime::fromMSecsSinceEpoch(kit::unix_ms(date), Qt::UTC).toString(Qt::ISODate);
}

QVariant optional_number(const std::optional<std::uint64_t>& value) {
  // A missing number becomes an invalid variant, which QML reads as undefined, so that "not
  // reported" stays distinct from 0. Numbers travel as double, the number type of JavaScript,
  // which is exact for whole numbers up to 2^53.
  return value ? QVariant::fromValue<double>(static_cast<double>(*value)) : QVariant();
}

QStringList string_list(const std::vector<std::string>& values) {
  QStringList out;
  for (const auto& value : values) out << QString::fromStdString(value);
  return out;
}

const char* usage_alert_name(kit::SubscriptionUsageAlert alert) {
  using A = kit::SubscriptionUsageAlert;
  // These strings are what the pages compare with, so renaming one changes the interface to QML.
  // The switch has no default, which lets the compiler warn about a new enumerator; the return
  // after it serves values outside the enumeration.
  switch (alert) {
    case A::normal: return "normal";
    case A::trafficLow: return "trafficLow";
    case A::expiringSoon: return "expiringSoon";
    case A::trafficUsedUp: return "trafficUsedUp";
    case A::expired: return "expired";
  }
  return "normal";
}

QVariantMap usage_map(const kit::SubscriptionUsage& usage, kit::Date now) {
  // The four byte entries are present in every map, invalid when unknown. The fraction, the expiry
  // entries and the alert are added only when there is a value, so a page has to test for their
  // presence.
  QVariantMap map{{"uploadBytes", optional_number(usage.uploadBytes)},
                  {"downloadBytes", optional_number(usage.downloadBytes)},
                  {"totalBytes", optional_number(usage.totalBytes)},
                  {"remainingBytes", optional_number(usage.remainingBytes())},
                  {"reportedAt", iso_date(usage.reportedAt)}};
  if (auto fraction = usage.usedFraction()) map["usedFraction"] = *fraction;
  if (usage.expiresAt) {
    map["expiresAt"] = iso_date(*usage.expiresAt);
    // The cast cuts to whole hours towards zero, so an expiry less than an hour past still counts
    // as 0 hours.
    const auto left = std::chrono::duration_cast<std::chrono::hours>(*usage.expiresAt - now).count();
    // Days ahead are rounded down and days past are rounded away from zero: 47 hours left give 1,
    // 23 give 0, one hour past gives -((1 + 23) / 24) = -1, and 25 hours past give -2. Plain
    // division would report 0 for the whole first day after the expiry.
    map["daysUntilExpiry"] = QVariant::fromValue<qint64>(left >= 0 ? left / 24 : -((-left + 23) / 24));
  }
  if (auto alert = kit::SubscriptionUsageAlertPolicy::evaluate(usage, now)) map["alert"] = usage_alert_name(*alert);
  return map;
}

QVariantList native_node_list(const std::string& document) {
  QVariantList nodes;
  // Used for the short node rows of the profile list. nativeProfileNodes decodes the same document
  // for the editor with every field and gives nothing when the decoding fails.
  for (const auto& node : kit::VeskNodeDocument::readableNodes(document))
    nodes.append(QVariantMap{{"name", library_text(node.name)},
                             {"protocol", QString::fromUtf8(kit::displayName(node.protocolID).data()).toLower()}});
  return nodes;
}

QVariantMap profile_map(const kit::ManagedProfile& managed, kit::Date now) {
  const auto& p = managed.profile;
  // The id is the handle the pages pass back to activate, rename, remove or edit the profile.
  // Names need not tell two profiles apart.
  QVariantMap map{{"id", library_text(managed.id)}, {"name", library_text(p.name)}, {"importedAt", iso_date(p.importedAt)}};
  if (p.subscription) {
    const auto& s = *p.subscription;
    QVariantMap sub{{"lastUpdatedAt", iso_date(s.lastUpdatedAt)}, {"followsProviderInterval", s.followsProviderInterval}};
    // An interval that is not set leaves its key out instead of writing 0, so that the page can
    // tell "no interval" from a number of seconds.
    if (s.providerUpdateInterval) sub["providerUpdateInterval"] = QVariant::fromValue<qint64>(*s.providerUpdateInterval);
    if (s.autoUpdateInterval) sub["autoUpdateInterval"] = QVariant::fromValue<qint64>(*s.autoUpdateInterval);
    if (s.usage) sub["usage"] = usage_map(*s.usage, now);
    map["subscription"] = sub;
  }
  // Nodes can be counted here without inspecting a text only for a native profile. For others
  // nodeCount stays out, and profiles() adds it for the active one from its summary.
  if (p.nativeNodes) {
    const auto nodes = native_node_list(*p.nativeNodes);
    map["nativeNodes"] = nodes;
    map["nodeCount"] = nodes.size();
  }
  return map;
}

// The part of a rule provider's label after the source: "http · domain"
// gives "domain".
QString provider_behavior(const std::string& label) {
  static constexpr std::string_view kSeparator = " \u00b7 ";
  // The first separator decides, and its length is counted in bytes, as find and substr do. A
  // label such as "http · a · b" gives "a · b"; one without the separator gives an empty string.
  const auto at = label.find(kSeparator);
  return at == std::string::npos ? QString() : library_text(label.substr(at + kSeparator.size()));
}

// An application rule's title: its note, else the bundle's or program's
// file name, else the identifier.
std::string application_rule_title(const kit::CustomRule& rule) {
  const auto match = kit::ApplicationRuleMatch::decode(rule.value);
  std::string title = rule.comment;
  // Each step runs only while the title is still empty. A path that ends in a slash has an empty
  // file name and so falls through to the identifier; a value that cannot be decoded and has no
  // note leaves the title empty.
  if (title.empty() && match && match->bundlePath)
    title = std::filesystem::path(*match->bundlePath).filename().string();
  if (title.empty() && match && match->bundleIdentifier) title = *match->bundleIdentifier;
  return title;
}

// `customRules` names the application rules among the summary's: their
// rows show the app, not the engine's "identifier;path" payload.
QVariantMap summary_map(const kit::ProfileConfigurationSummary& summary,
                        const std::vector<kit::CustomRule>& customRules) {
  // The lists keep the order of the summary. For the rules that order carries meaning, since the
  // pages show them by number.
  QVariantList groups, proxies, providers, rules;
  for (const auto& g : summary.proxyGroups)
    groups.append(QVariantMap{{"name", library_text(g.name)},
                              {"type", library_text(g.type)},
                              {"memberCount", QVariant::fromValue<qint64>(g.memberCount)},
                              {"members", string_list(g.members)},
                              {"providers", string_list(g.providers)}});
  for (const auto& p : summary.proxies)
    proxies.append(QVariantMap{{"id", QVariant::fromValue<qint64>(p.id)},
                               {"name", library_text(p.name)},
                               {"type", library_text(p.type)},
                               {"coreStatus", static_cast<int>(p.coreStatus)}});
  QVariantList proxyProviders;
  for (const auto& p : summary.proxyProviders)
    proxyProviders.append(QVariantMap{
        {"id", QVariant::fromValue<qint64>(p.id)}, {"name", library_text(p.name)}, {"typeLabel", library_text(p.typeLabel)}});
  for (const auto& p : summary.ruleProviders)
    providers.append(QVariantMap{
        {"name", library_text(p.name)}, {"typeLabel", library_text(p.typeLabel)}, {"behavior", provider_behavior(p.typeLabel)}});
  for (const auto& r : summary.rules) {
    QVariantMap rule{{"id", QVariant::fromValue<qint64>(r.id)},
                     {"number", QVariant::fromValue<qint64>(r.number)},
                     {"kind", library_text(r.kind)},
                     {"target", library_text(r.target)},
                     {"isCustom", r.isCustom},
                     {"options", string_list(r.options)}};
    // A rule without a payload has no payload key at all, so a page tests for the key and not for
    // an empty text.
    if (r.payload) rule["payload"] = library_text(*r.payload);
    if (r.payload && r.kind == "VESK-APP") {
      // The app by the name the user gave it, else by its own; a rule the
      // profile carries is named from its payload alone.
      std::string title;
      for (const auto& custom : customRules) {
        // A rule that came with the profile fails the first test for every custom rule and so
        // never borrows a user's note, even when its payload equals one. Among custom rules with
        // the same value the first one gives the title.
        if (!r.isCustom || custom.kind != kit::CustomRuleKind::application || custom.value != *r.payload) continue;
        title = application_rule_title(custom);
        break;
      }
      if (title.empty()) {
        // A temporary rule with an empty note lets application_rule_title do the work: it can then
        // draw on nothing but the payload, so "identifier;path" yields the file name of the path,
        // else the identifier.
        kit::CustomRule carried;
        carried.kind = kit::CustomRuleKind::application;
        carried.value = *r.payload;
        title = application_rule_title(carried);
      }
      // No title key means the payload named no app; the row then has the raw payload to show.
      if (!title.empty()) rule["title"] = library_text(title);
    }
    rules.append(rule);
  }
  return {{"proxyGroups", groups},
          {"proxies", proxies},
          {"ruleProviders", providers},
          {"proxyProviders", proxyProviders},
          {"rules", rules},
          {"proxyCount", QVariant::fromValue<qint64>(summary.proxyCount)},
          {"totalRuleCount", QVariant::fromValue<qint64>(summary.ruleCount)}};
}

QVariant json_to_variant(const nlohmann::json& json) {
  // The conversion goes through text because the two JSON libraries share no types. QJsonDocument
  // holds an object or an array at its top, so this suits records and lists, not single strings or
  // numbers.
  return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).toVariant();
}

// A view's record in the stores' JSON form; none when it has another shape.
std::optional<nlohmann::json> variant_to_json(const QVariant& value) {
  // A variant that is no map or list gives a null document and hence an empty text. The parser,
  // told not to throw, reports that as discarded and the caller gets none.
  const auto text = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact).toStdString();
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::optional<kit::ProfileOverride> override_from_variant(const QVariant& value) {
  auto json = variant_to_json(value);
  if (!json) return std::nullopt;
  // The text was valid JSON at this point, but a field may still be missing or of another type.
  // The JSON library tells of that by exception, which must not travel on into the QML call.
  try {
    return kit::profile_override_from_json(*json);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A rule as the rule editor gives it: { id, kind ("DOMAIN-SUFFIX" ...),
// value, target, noResolve, isEnabled, comment }; a fresh id when it has
// none.
std::optional<kit::CustomRule> rule_from_variant(const QVariantMap& map) {
  // The kind is the one field that can refuse a rule here. The others fall back to an empty text,
  // false, or true for isEnabled; whether the value suits the kind is not tested at this point.
  auto kind = kit::custom_rule_kind_from_text(map.value("kind").toString().toStdString());
  if (!kind) return std::nullopt;
  kit::CustomRule rule;
  rule.id = map.value("id").toString().toStdString();
  // A fresh id makes the rule a new one. An edit therefore has to send the id it was given, or the
  // update names a rule that is not in the list.
  if (rule.id.empty()) rule.id = kit::make_uuid();
  rule.kind = *kind;
  rule.value = map.value("value").toString().toStdString();
  rule.target = kit::CustomRuleTarget::from_raw(map.value("target").toString().toStdString());
  rule.noResolve = map.value("noResolve").toBool();
  rule.isEnabled = map.value("isEnabled", true).toBool();
  rule.comment = map.value("comment").toString().toStdString();
  return rule;
}

std::filesystem::path local_path(const QVariant& file) {
  const QUrl url = file.toUrl();
  if (url.isLocalFile()) return url.toLocalFile().toStdString();
  return file.toString().toStdString();
}

const char* routing_resource_kind_name(kit::RoutingResourceKind kind) {
  // These names are the keys of routingResourceStatuses and the entries of
  // requiredRoutingResourceKinds, and chooseRoutingResourceFile compares with "geoSite". The three
  // have to keep the same spelling.
  return kind == kit::RoutingResourceKind::countryMMDB ? "countryMMDB" : "geoSite";
}

const char* routing_resource_state_name(kit::RoutingResourceStatus::State state) {
  using S = kit::RoutingResourceStatus::State;
  switch (state) {
    case S::current: return "current";
    case S::updateDue: return "updateDue";
    case S::invalid: return "invalid";
    case S::notInstalled: return "notInstalled";
  }
  return "notInstalled";
}

// ----- the node editor's form of a node -----

QVariant optional_variant(const std::optional<std::string>& value) {
  // An unset value becomes an invalid variant rather than an empty text; node_from_variant relies
  // on this to tell the two apart on the way back.
  return value ? QVariant(library_text(*value)) : QVariant();
}

template <typename T>
QVariant optional_count(const std::optional<T>& value) {
  return value ? QVariant::fromValue<qint64>(static_cast<qint64>(*value)) : QVariant();
}

QVariantMap node_to_variant(const kit::VeskNode& n) {
  // The counterpart of node_from_variant. Keys, nesting and meaning have to match there: a field
  // added on one side alone would be lost when a node is opened in the editor and saved again.
  // Enumerations travel as their integer values.
  return {{"id", library_text(n.id)},
          {"name", library_text(n.name)},
          {"protocolID", static_cast<int>(n.protocolID)},
          {"server", library_text(n.server)},
          {"port", static_cast<int>(n.port)},
          {"username", library_text(n.username)},
          {"password", library_text(n.password)},
          {"uuid", library_text(n.uuid)},
          {"cipher", library_text(n.cipher)},
          {"alterID", static_cast<int>(n.alterID)},
          {"udp", n.udp},
          {"tls", QVariantMap{{"enabled", n.tls.enabled},
                              {"serverName", library_text(n.tls.serverName)},
                              {"skipCertificateVerification", n.tls.skipCertificateVerification},
                              {"realityPublicKey", library_text(n.tls.realityPublicKey)},
                              {"realityShortID", library_text(n.tls.realityShortID)},
                              {"clientFingerprint", library_text(n.tls.clientFingerprint)},
                              {"certificateFingerprint", library_text(n.tls.certificateFingerprint)}}},
          {"transport", QVariantMap{{"network", static_cast<int>(n.transport.network)},
                                    {"path", library_text(n.transport.path)},
                                    {"host", library_text(n.transport.host)},
                                    {"serviceName", library_text(n.transport.serviceName)}}},
          {"flow", library_text(n.flow)},
          {"obfuscation", library_text(n.obfuscation)},
          {"obfuscationPassword", library_text(n.obfuscationPassword)},
          {"uploadMbps", optional_count(n.uploadMbps)},
          {"downloadMbps", optional_count(n.downloadMbps)},
          {"congestionController", library_text(n.congestionController)},
          {"udpRelayMode", library_text(n.udpRelayMode)},
          {"privateKey", library_text(n.privateKey)},
          {"publicKey", library_text(n.publicKey)},
          {"preSharedKey", library_text(n.preSharedKey)},
          {"localAddress", library_text(n.localAddress)},
          {"localIPv6Address", library_text(n.localIPv6Address)},
          {"allowedIPs", string_list(n.allowedIPs)},
          {"mtu", optional_count(n.mtu)},
          {"privateKeyPassphrase", optional_variant(n.privateKeyPassphrase)},
          {"dialerProxy", optional_variant(n.dialerProxy)}};
}

std::string node_text(const QVariantMap& map, const char* key) { return map.value(key).toString().toStdString(); }

// A whole number in [0, limit]; none for anything else.
std::optional<std::uint64_t> node_number(const QVariant& value, std::uint64_t limit) {
  bool ok = false;
  // JavaScript numbers arrive as double, so the value is read as one and then tested. With the
  // limit 65535, 443 passes, while -1, 70000, 80.5 and the text "abc" give none. The range tests
  // stand before the cast because converting a double outside the target's range is undefined.
  const double number = value.toDouble(&ok);
  if (!ok || number < 0 || number > static_cast<double>(limit) || number != static_cast<double>(static_cast<std::uint64_t>(number)))
    return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// Covers both a key that is missing from the map and one that is present with null, the two ways
// in which the editor can leave a field unset.
bool is_absent(const QVariant& value) { return !value.isValid() || value.isNull(); }

// The editor's form back to a node; none when a field has the wrong kind
// (a protocol or transport out of range, a port that is no port).
std::optional<kit::VeskNode> node_from_variant(const QVariantMap& map) {
  kit::VeskNode n;
  // The protocol travels as its enumerator's value, and the limit is the table's size less one.
  // This holds as long as the enumerators run from 0 without gaps and the table lists each of
  // them.
  const auto protocol = node_number(map.value("protocolID"), kit::kAllVeskNodeProtocols.size() - 1);
  const auto port = node_number(map.value("port"), 65535);
  // A missing alterID counts as 0, and so does a missing network below. The protocol and the port
  // have no such default: without them the value is invalid, the number is none and the node is
  // refused.
  const auto alterID = node_number(map.value("alterID", 0), 65535);
  const QVariantMap tls = map.value("tls").toMap();
  const QVariantMap transport = map.value("transport").toMap();
  // The highest transport value accepted here is 3. The limit is written out, unlike that of the
  // protocol, so an added transport is refused until this number grows with it.
  const auto network = node_number(transport.value("network", 0), 3);
  // The four numbers are tested before the casts below, so an enumeration never receives a value
  // outside the accepted range.
  if (!protocol || !port || !alterID || !network) return std::nullopt;
  n.id = node_text(map, "id");
  n.name = node_text(map, "name");
  n.protocolID = static_cast<kit::VeskNodeProtocol>(*protocol);
  n.server = node_text(map, "server");
  n.port = static_cast<std::uint16_t>(*port);
  n.username = node_text(map, "username");
  n.password = node_text(map, "password");
  n.uuid = node_text(map, "uuid");
  n.cipher = node_text(map, "cipher");
  n.alterID = static_cast<std::uint16_t>(*alterID);
  n.udp = map.value("udp", true).toBool();
  // A map without these switches gets TLS and UDP turned on, while skipping the certificate check
  // stays off unless the editor says otherwise.
  n.tls.enabled = tls.value("enabled", true).toBool();
  n.tls.serverName = node_text(tls, "serverName");
  n.tls.skipCertificateVerification = tls.value("skipCertificateVerification").toBool();
  n.tls.realityPublicKey = node_text(tls, "realityPublicKey");
  n.tls.realityShortID = node_text(tls, "realityShortID");
  n.tls.clientFingerprint = node_text(tls, "clientFingerprint");
  n.tls.certificateFingerprint = node_text(tls, "certificateFingerprint");
  n.transport.network = static_cast<kit::VeskNodeTransport>(*network);
  n.transport.path = node_text(transport, "path");
  n.transport.host = node_text(transport, "host");
  n.transport.serviceName = node_text(transport, "serviceName");
  n.flow = node_text(map, "flow");
  n.obfuscation = node_text(map, "obfuscation");
  n.obfuscationPassword = node_text(map, "obfuscationPassword");
  // Both rates follow one rule, so the loop pairs each key with the address of its member. Absent
  // leaves the member empty; present but not a whole number within 32 bits refuses the whole node
  // instead of silently dropping the rate.
  for (auto [key, field] : {std::pair{"uploadMbps", &n.uploadMbps}, std::pair{"downloadMbps", &n.downloadMbps}}) {
    if (is_absent(map.value(key))) continue;
    *field = node_number(map.value(key), std::numeric_limits<std::uint32_t>::max());
    if (!*field) return std::nullopt;
  }
  n.congestionController = node_text(map, "congestionController");
  n.udpRelayMode = node_text(map, "udpRelayMode");
  n.privateKey = node_text(map, "privateKey");
  n.publicKey = node_text(map, "publicKey");
  n.preSharedKey = node_text(map, "preSharedKey");
  n.localAddress = node_text(map, "localAddress");
  n.localIPv6Address = node_text(map, "localIPv6Address");
  for (const auto& address : map.value("allowedIPs").toStringList()) n.allowedIPs.push_back(address.toStdString());
  if (!is_absent(map.value("mtu"))) {
    const auto mtu = node_number(map.value("mtu"), 65535);
    if (!mtu) return std::nullopt;
    n.mtu = static_cast<std::uint16_t>(*mtu);
  }
  // Null and empty differ for these two: null leaves the field unset, while an empty text sets it
  // to an empty value. Reading them with node_text alone would turn every unset field into a set
  // one.
  if (!is_absent(map.value("privateKeyPassphrase"))) n.privateKeyPassphrase = node_text(map, "privateKeyPassphrase");
  if (!is_absent(map.value("dialerProxy"))) n.dialerProxy = node_text(map, "dialerProxy");
  return n;
}

// The parameters are taken by value because a coroutine's frame keeps copies of values but not
// what a reference points to, and the caller has long returned when the task ends. The flag is
// tested before the callback is touched.
Task<void> complete_library_call(Task<bool> task, QJSValue done, std::weak_ptr<bool> alive) {
  const bool ok = co_await task;
  if (alive.expired() || !done.isCallable()) co_return;
  done.call({QJSValue(ok)});
}

}  // namespace

// The returned function captures nothing and so does not depend on a model object. The language is
// read at each call, not when the function is made.
ProfileLibrary::TextLookup ProfileLibraryModel::madeNamesInTheUsersLanguage() {
  return [](std::string_view key, const std::vector<std::string>& arguments) {
    QVariantList values;
    for (const auto& argument : arguments) values << QString::fromStdString(argument);
    // A string_view need not end in a zero byte, so the length is passed along with the pointer.
    return AppLanguageController::localizedFormat(QString::fromUtf8(key.data(), qsizetype(key.size())), values)
        .toStdString();
  };
}

// The referenced library, rules and resources have to outlive this object, since the destructor
// still removes its observers from them. The callbacks for choosing files, reading codes and
// scanning may be empty; the operations that need them test for that.
ProfileLibraryModel::ProfileLibraryModel(Inputs inputs, QObject* parent)
    : QObject(parent),
      model_(inputs.model),
      library_(inputs.library),
      customRules_(inputs.customRules),
      routingResources_(inputs.routingResources),
      cloudSync_(inputs.cloudSync),
      chooseFile_(std::move(inputs.chooseFile)),
      readQRCodes_(std::move(inputs.readQRCodes)),
      readQRCodesInData_(std::move(inputs.readQRCodesInData)),
      scanScreen_(std::move(inputs.scanScreen)),
      applications_(inputs.applications) {
  auto publish = [this] { emit changed(); };
  libraryToken_ = library_.changed().observe([this] {
    // A profile operation's success ends after its time as a custom
    // rule's does ("Profile imported and activated." does not greet the
    // user a quarter of an hour later); an error, or a line of an
    // operation still running, stays until the next operation.
    const auto& message = library_.profileMessage();
    // The library signals many changes that leave the message alone. Comparing with the last text
    // seen keeps those from starting the clock again.
    if (message != timedProfileMessage_) {
      timedProfileMessage_ = message;
      // Each new text, and also the clearing of the line, takes a new serial. When message A has
      // serial 1 and B replaces it with serial 2, A's timer finds 1 against 2 and leaves B on the
      // line.
      const std::uint64_t serial = ++profileMessageSerial_;
      if (message && !library_.profileMessageIsError() && !isUpdatingProfiles()) {
        // The model is the timer's context object, so Qt does not run the function after the model
        // is destroyed.
        QTimer::singleShot(customRuleMessageLifetime, this, [this, serial] {
          // The conditions are tested again when the time is up: meanwhile an operation may have
          // started, or the same text may have become an error, and both have to keep their line.
          if (serial == profileMessageSerial_ && !library_.profileMessageIsError() && !isUpdatingProfiles())
            library_.clearProfileMessage();
        });
      }
    }
    emit changed();
  });
  rulesToken_ = customRules_.changed().observe([this] {
    // A success's status line ends after its time; a newer line restarts
    // the clock for itself.
    if (customRules_.message() && !customRules_.messageIsError() &&
        customRules_.messageGeneration() != timedMessageGeneration_) {
      // The generation is noted before the timer starts, so later signals about the same message
      // do not start another one. The timer carries its own generation to name the message it was
      // set for.
      timedMessageGeneration_ = customRules_.messageGeneration();
      QTimer::singleShot(customRuleMessageLifetime, this,
                         [this, generation = timedMessageGeneration_] { customRules_.expireSuccessMessage(generation); });
    }
    emit changed();
  });
  resourcesToken_ = routingResources_.changed().observe(publish);
  for (auto signal : {&TunnelManager::stateChanged, &TunnelManager::preferencesChanged, &TunnelManager::sessionChanged,
                      &TunnelManager::routingResourcesChanged, &TunnelManager::connectionGatesChanged,
                      &TunnelManager::networkEngineChanged}) {
    // A signal is connected to a signal here: any of these changes makes the pages read their
    // values again. Qt ends these connections with the object, so the destructor need not undo
    // them.
    connect(&model_, signal, this, &ProfileLibraryModel::changed);
  }
}

ProfileLibraryModel::~ProfileLibraryModel() {
  *alive_ = false;
  // The observers capture this, so they have to go before the members they use. Until then the
  // sources could still call into the object.
  library_.changed().remove(libraryToken_);
  customRules_.changed().remove(rulesToken_);
  routingResources_.changed().remove(resourcesToken_);
}

QVariantList ProfileLibraryModel::profiles() const {
  QVariantList list;
  // The clock is read once for the whole list, so the days left and the alerts of all rows are
  // measured against the same moment.
  const auto now = model_.scheduler().wall_now();
  const auto& active = library_.activeProfileID();
  const auto& summary = model_.activeProfileSummary();
  for (const auto& managed : library_.profiles()) {
    auto map = profile_map(managed, now);
    // Only the active profile is inspected; its summary counts the nodes.
    if (!map.contains("nodeCount") && summary && active && *active == managed.id)
      map["nodeCount"] = QVariant::fromValue<qint64>(summary->proxyCount);
    list.append(map);
  }
  return list;
}

QString ProfileLibraryModel::activeProfileID() const {
  return library_.activeProfileID() ? library_text(*library_.activeProfileID()) : QString();
}

QString ProfileLibraryModel::profileMessage() const {
  QString text = library_localized(library_.profileMessage());
  // The reason follows the outcome's own sentence, each localised alone.
  if (!text.isEmpty() && library_.profileMessageReason()) text += " " + library_localized(library_.profileMessageReason());
  return text;
}

// The pages write these only to clear the line before an operation.
void ProfileLibraryModel::setProfileMessage(const QString& text) {
  // A text that is not empty is ignored, since the wording belongs to the library. The second test
  // avoids a needless clearing when the line is already empty.
  if (text.isEmpty() && library_.profileMessage()) library_.clearProfileMessage();
}

void ProfileLibraryModel::setProfileMessageIsError(bool isError) {
  // Taking the error mark away clears the whole line, not just the mark. A page that resets the
  // text first and the mark second causes one clearing, because the first already set the mark to
  // false.
  if (!isError && library_.profileMessageIsError()) library_.clearProfileMessage();
}

QString ProfileLibraryModel::state() const { return QString::fromUtf8(state_name(model_.state().kind).data()); }

QString ProfileLibraryModel::routingMode() const {
  return QString::fromUtf8(kit::routing_mode_name(model_.routingMode()).data());
}

QString ProfileLibraryModel::changeBlockedReason() const { return library_localized(model_.changeBlockedReason()); }

QVariant ProfileLibraryModel::pendingExternalSubscription() const {
  const auto& request = library_.pendingExternalSubscription();
  // Without a waiting request the variant is invalid, which a binding can test directly. The id
  // goes along so that acceptExternalSubscription can check that the page answers the request
  // still waiting.
  if (!request) return {};
  return QVariantMap{{"id", library_text(request->id)}, {"url", library_text(request->url)}, {"host", library_text(request->host)}};
}

void ProfileLibraryModel::setPendingExternalSubscription(const QVariant& value) {
  // The property can be emptied but not filled: null, undefined or an empty map dismisses the
  // waiting request, and any other value changes nothing. Requests enter through the library.
  if (value.toMap().isEmpty() && library_.pendingExternalSubscription()) library_.dismissExternalSubscription();
}

QString ProfileLibraryModel::externalSubscriptionLinkError() const {
  return library_localized(library_.externalSubscriptionLinkError());
}

void ProfileLibraryModel::setExternalSubscriptionLinkError(const QString& text) {
  if (text.isEmpty()) library_.dismissExternalSubscriptionLinkError();
}

QVariant ProfileLibraryModel::activeProfile() const {
  const auto& profile = model_.activeProfile();
  if (!profile) return {};
  // This is the profile as the tunnel model holds it, with its whole text; the rows of profiles()
  // leave the text out.
  return QVariantMap{{"name", library_text(profile->name)}, {"yaml", library_text(profile->yaml)},
                     {"importedAt", iso_date(profile->importedAt)}};
}

QVariant ProfileLibraryModel::activeProfileSummary() const {
  const auto& summary = model_.activeProfileSummary();
  if (!summary) return {};
  // The custom rules go along because the summary holds just payloads, while the notes that name
  // application rules live in the rule list.
  return summary_map(*summary, customRules_.rules());
}

QVariantMap ProfileLibraryModel::activeProfileOverrides() const {
  // The same JSON shape that saveProfileOverrides reads back, so a page can change single fields
  // and return the map. A profile without overrides gives the empty record, not an invalid value.
  return json_to_variant(kit::to_json(library_.activeProfileOverrides())).toMap();
}

QVariantList ProfileLibraryModel::noticeKeywords() const {
  const auto& profile = model_.activeProfile();
  if (!profile) return {};
  QVariantList out;
  for (const auto& keyword : kit::ProfileOverrideSuggestions::noticeKeywords(kit::ProfileOverrideCompiler::nodeNames(profile->yaml)))
    out.append(library_text(keyword));
  return out;
}

QVariantList ProfileLibraryModel::customRules() const {
  QVariantList list;
  for (const auto& rule : customRules_.rules()) {
    // Application rules share the stored list but have rows of their own in applicationRules(). A
    // row's position here can therefore differ from its place in the stored list, which is why the
    // operations name a rule by its id.
    if (rule.kind == kit::CustomRuleKind::application) continue;
    auto map = json_to_variant(kit::to_json(rule)).toMap();
    map["line"] = library_text(rule.toSkarnString());
    list.append(map);
  }
  return list;
}

QString ProfileLibraryModel::customRuleMessage() const { return library_localized(customRules_.message()); }

// An application rule's row: its title (the note, else the bundle's or
// program's file name, else the identifier), the path or identifier under
// it, and the icon of the app's desktop entry.
QVariantList ProfileLibraryModel::applicationRules() const {
  QVariantList list;
  for (const auto& rule : customRules_.rules()) {
    if (rule.kind != kit::CustomRuleKind::application) continue;
    const auto match = kit::ApplicationRuleMatch::decode(rule.value);
    // A value that cannot be decoded leaves both parts unset. The row still appears, with its note
    // as the title if there is one, so the rule can be switched off or removed.
    const std::optional<std::string> identifier = match ? match->bundleIdentifier : std::nullopt;
    const std::optional<std::string> path = match ? match->bundlePath : std::nullopt;
    const std::string title = application_rule_title(rule);
    std::string tooltip;
    if (identifier) tooltip = *identifier;
    // With both parts known the tooltip has two lines, the identifier and below it the path; with
    // one part it is that part alone.
    if (path) tooltip += (tooltip.empty() ? "" : "\n") + *path;
    std::string icon;
    // The desktop entry is looked up by path, so a rule that has just an identifier gets an empty
    // icon name.
    if (applications_ && path) {
      if (auto entry = applications_->applicationFor(*path)) icon = entry->icon;
    }
    list.append(QVariantMap{{"id", library_text(rule.id)},
                            {"title", library_text(title)},
                            {"detail", library_text(path ? *path : identifier.value_or(""))},
                            {"tooltip", library_text(tooltip)},
                            {"icon", library_text(icon)},
                            {"bundleIdentifier", identifier ? QVariant(library_text(*identifier)) : QVariant()},
                            {"bundlePath", path ? QVariant(library_text(*path)) : QVariant()},
                            {"target", library_text(rule.target.rawString())},
                            {"isEnabled", rule.isEnabled}});
  }
  return list;
}

QVariantList ProfileLibraryModel::applicationRuleTargets() const {
  // The value is the word that comes back through setApplicationRule into the rule's target and
  // stays untranslated; the title is what the user reads.
  QVariantList list{QVariantMap{{"value", "DIRECT"}, {"title", AppLanguageController::localized(QStringLiteral("Direct"))}}};
  if (const auto& summary = model_.activeProfileSummary()) {
    std::size_t taken = 0;
    for (const auto& group : summary->proxyGroups) {
      // The counter is compared before it is raised, so the groups counted 0 to 7 are added and
      // the ninth ends the loop. Twelve groups give ten entries: Direct, eight groups and Block.
      if (taken++ == 8) break;
      list.append(QVariantMap{{"value", library_text(group.name)}, {"title", library_text(group.name)}});
    }
  }
  list.append(QVariantMap{{"value", "REJECT"}, {"title", AppLanguageController::localized(QStringLiteral("Block"))}});
  return list;
}

QString ProfileLibraryModel::networkEngineMode() const {
  return model_.networkEngineMode() == kit::NetworkEngineMode::tun ? QStringLiteral("tun") : QStringLiteral("transparent");
}

QVariantList ProfileLibraryModel::connectedApplications() {
  struct Entry {
    QString displayName;
    QVariantMap map;
  };
  std::vector<Entry> found;
  // Holds the apps already looked at, since one app usually has many connections.
  std::set<std::string> seen;
  for (const auto& connection : model_.telemetry().snapshot().connections) {
    SourceAppDirectory::Presentation presentation =
        applications_ ? applications_->presentation(connection.sourceSigningIdentifier, connection.sourceExecutablePath)
                      : SourceAppDirectory::Presentation{};
    // Without the app directory the identity comes from the connection's own identifier and path,
    // and the name is the identity's fallback. The icon then stays empty.
    if (!applications_) {
      presentation.identity = kit::SourceAppIdentity::make(connection.sourceSigningIdentifier, connection.sourceExecutablePath);
      if (presentation.identity) presentation.displayName = presentation.identity->fallbackName;
    }
    // The key is noted before the tests below, so an app that is passed over is judged once and
    // not again for each of its connections.
    if (!seen.insert(presentation.iconKey()).second) continue;
    const auto key = presentation.ruleKey();
    // An app is offered only when a rule could name it and no rule does so yet. Once a rule is
    // stored, the app leaves this list and appears in applicationRules().
    if (!key || customRules_.applicationRule(key->bundleIdentifier, key->bundlePath)) continue;
    const QString name = library_text(presentation.displayName);
    found.push_back({name, QVariantMap{{"key", library_text(presentation.iconKey())},
                                       {"displayName", name},
                                       {"icon", library_text(presentation.icon)},
                                       {"bundleIdentifier", library_text(key->bundleIdentifier.value_or(""))},
                                       {"bundlePath", library_text(key->bundlePath.value_or(""))}}});
    // The limit applies before the sorting: the list holds the first twelve suitable apps in the
    // snapshot's order, not the first twelve of the alphabet.
    if (found.size() == 12) break;
  }
  QCollator order;
  // Numbers within names compare by value, so "App 2" stands before "App 10". The stable sort
  // below leaves apps with equal names in the snapshot's order.
  order.setNumericMode(true);
  order.setCaseSensitivity(Qt::CaseInsensitive);
  std::stable_sort(found.begin(), found.end(),
                   [&](const Entry& a, const Entry& b) { return order.compare(a.displayName, b.displayName) < 0; });
  QVariantList out;
  for (auto& entry : found) out.append(std::move(entry.map));
  return out;
}

QVariantList ProfileLibraryModel::installedApplications() {
  QVariantList out;
  if (!applications_) return out;
  for (const auto& app : applications_->installedApplications())
    out.append(QVariantMap{{"name", library_text(app.name)}, {"icon", library_text(app.icon)},
                           {"path", library_text(app.program.string())}});
  return out;
}

void ProfileLibraryModel::setApplicationRule(const QString& bundleIdentifier, const QString& bundlePath,
                                             const QString& displayName, const QString& target) {
  // QML passes strings, where a missing part is an empty text, as connectedApplications() writes
  // it. It has to become unset again, or the rule would be made for an empty identifier or path.
  auto optional = [](const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString());
  };
  customRules_
      .setApplicationRule(optional(bundleIdentifier), optional(bundlePath), displayName.toStdString(),
                          kit::CustomRuleTarget::from_raw(target.toStdString()))
      .detach();
}

QVariantList ProfileLibraryModel::bypassRules() const {
  QVariantList list;
  for (const auto& rule : model_.bypassPolicy.rules)
    list.append(QVariantMap{{"id", library_text(rule.id)}, {"value", library_text(rule.destination)}, {"isEnabled", true}});
  return list;
}

QVariantList ProfileLibraryModel::requiredRoutingResourceKinds() const {
  QVariantList list;
  for (auto kind : model_.requiredRoutingResourceKinds()) list.append(QString::fromUtf8(routing_resource_kind_name(kind)));
  return list;
}

QVariantMap ProfileLibraryModel::routingResourceStatuses() const {
  QVariantMap map;
  // Aged against the clock at each reading: the statuses are read again
  // on every change and by the refresh schedule, so a file that grows old
  // while the application stays open is shown so.
  const auto now = model_.scheduler().wall_now();
  for (const auto& [kind, status] : routingResources_.statuses()) {
    // The state and the usability are separate facts, so a page should read "usable" instead of
    // deriving it from the state's name.
    QVariantMap entry{{"status", QString::fromUtf8(routing_resource_state_name(status.state))},
                      {"usable", status.isUsableForConnection()}};
    // Without a record the entry has the two values above and no dates, so a page tests for
    // "updatedAt" before it shows an age.
    if (status.record) {
      entry["updatedAt"] = iso_date(status.record->updatedAt);
      entry["origin"] = static_cast<int>(status.record->origin);
      entry["nearingExpiry"] = kit::RoutingResourceRefreshPolicy::isNearingExpiry(*status.record, now);
    }
    if (status.record && status.record->lastCheckedAt) entry["lastCheckedAt"] = iso_date(*status.record->lastCheckedAt);
    map[QString::fromUtf8(routing_resource_kind_name(kind))] = entry;
  }
  return map;
}

QString ProfileLibraryModel::routingResourceMessage() const { return library_localized(model_.routingResourceMessage()); }

QObject* ProfileLibraryModel::cloudSync() const { return cloudSync_; }

// ----- operations -----

void ProfileLibraryModel::complete(Task<bool> task, QJSValue done) {
  // The detached coroutine keeps the task and the callback until the operation ends. The page
  // learns the result through done, called with true or false; passing no function is allowed.
  complete_library_call(std::move(task), std::move(done), alive_).detach();
}

void ProfileLibraryModel::choose(FileRequest request, std::function<void(std::filesystem::path)> chosen) {
  // Without a file chooser the request ends here and the callback is not called. The same holds
  // when the user closes the dialog without a file, so a page must not wait for an answer.
  if (!chooseFile_) return;
  std::weak_ptr<bool> alive = alive_;
  chooseFile_(request, [alive, chosen = std::move(chosen)](std::optional<std::filesystem::path> file) {
    if (!alive.expired() && file) chosen(std::move(*file));
  });
}

bool ProfileLibraryModel::canModifyProfile(const QString& id) const {
  // Consent is asked first because the library's own test is about the profile alone as far as
  // this call goes; a page has to see both before it offers a change.
  return model_.hasAcceptedPrivacyDisclosure() && library_.canChangeProfile(id.toStdString());
}

QVariantMap ProfileLibraryModel::profileModifiability() const {
  QVariantMap out;
  // The same answer as canModifyProfile, given for all profiles in one map keyed by id. The
  // consent is the same for each row and is read once.
  const bool accepted = model_.hasAcceptedPrivacyDisclosure();
  for (const auto& profile : library_.profiles()) {
    out.insert(QString::fromStdString(profile.id), accepted && library_.canChangeProfile(profile.id));
  }
  return out;
}

void ProfileLibraryModel::activateProfile(const QString& id) { library_.activateProfile(id.toStdString()).detach(); }

void ProfileLibraryModel::removeProfile(const QString& id) { library_.removeProfile(id.toStdString()).detach(); }

void ProfileLibraryModel::renameProfile(const QString& id, const QString& name, const QJSValue& done) {
  complete(library_.renameProfile(id.toStdString(), name.toStdString()), done);
}

void ProfileLibraryModel::importProfile(const QVariant& file) { library_.importProfile(local_path(file)); }

void ProfileLibraryModel::cancelProfileImport() { library_.cancelProfileImport(); }

void ProfileLibraryModel::chooseProfileFile(bool archive) {
  if (archive) {
    // An archive cannot be imported from its path alone. The page is told of the file, asks for
    // the password and then calls importProfileArchive with both; a profile file goes straight to
    // the import.
    choose(FileRequest::archive,
           [this](std::filesystem::path file) { emit archiveChosen(QUrl::fromLocalFile(QString::fromStdString(file.string()))); });
  } else {
    choose(FileRequest::profile, [this](std::filesystem::path file) { library_.importProfile(std::move(file)); });
  }
}

void ProfileLibraryModel::importShareLinks(const QString& text, const QJSValue& done) {
  complete(library_.importShareLinks(text.toStdString()), done);
}

void ProfileLibraryModel::chooseQRImage(const QJSValue& read) {
  // Tested before the dialog opens, so that the user is not asked for an image which nothing could
  // read.
  if (!readQRCodes_) return;
  choose(FileRequest::qrImage, [this, read](std::filesystem::path file) { readQRImageAt(std::move(file), read); });
}

void ProfileLibraryModel::readQRImageFile(const QVariant& file, const QJSValue& read) {
  if (readQRCodes_) readQRImageAt(local_path(file), read);
}

void ProfileLibraryModel::readQRImageAt(std::filesystem::path file, const QJSValue& read) {
  // The function runs away from the main thread and so owns copies of the reader and the path. It
  // must not reach for members of the model, which may change or be destroyed meanwhile.
  std::function<std::vector<std::string>()> reading = [reader = readQRCodes_, file = std::move(file)] { return reader(file); };
  readQRCodes(std::move(reading), read).detach();
}

void ProfileLibraryModel::readQRImageData(const QByteArray& data, const QJSValue& read) {
  if (!readQRCodesInData_) return;
  // The bytes are copied into the function because the caller's array is a reference that need not
  // last until the decoding runs.
  std::function<std::vector<std::string>()> reading = [reader = readQRCodesInData_, bytes = kit::Bytes(data.begin(), data.end())] {
    return reader(bytes);
  };
  readQRCodes(std::move(reading), read).detach();
}

void ProfileLibraryModel::scanScreenForQRCodes(const QJSValue& read, const QJSValue& failed) {
  // There are two stages: the call here takes the picture or fails, and what it returns is the
  // function that finds the codes. Only the second stage is moved off the calling thread.
  auto reading = scanScreen_ ? scanScreen_()
                             : kit::Result<std::function<std::vector<std::string>()>>(
                                   kit::make_error("screenCaptureUnavailable", "The screen cannot be captured."));
  if (!reading.ok()) {
    TunnelManager::log().info("stage=shareLinkImport screenScan failed error=" + reading.error().code);
    // The failure goes to the log by its code and to the page through its own callback. The status
    // line is not touched, so the page has to tell the user itself.
    if (failed.isCallable()) failed.call();
    return;
  }
  readQRCodes(std::move(*reading), read).detach();
}

Task<void> ProfileLibraryModel::readQRCodes(std::function<std::vector<std::string>()> reading, QJSValue read) {
  // The flag is copied into the coroutine's frame before the wait. Reading alive_ afterwards would
  // go through this, which may be destroyed by then.
  auto alive = alive_;
  auto decoding = runDetached(model_.scheduler(), std::move(reading));
  const auto payloads = co_await decoding;
  if (!*alive || !read.isCallable()) co_return;
  // One line per code, as stored: neither trimmed nor checked here.
  QString text;
  for (std::size_t i = 0; i < payloads.size(); ++i) text += (i == 0 ? "" : "\n") + QString::fromStdString(payloads[i]);
  // The number of codes is passed beside the text because a code may contain line breaks of its
  // own, so counting lines would mislead. No codes give an empty text and 0.
  read.call({QJSValue(text), QJSValue(static_cast<int>(payloads.size()))});
}

void ProfileLibraryModel::exportProfileArchive(const QString& password, const QJSValue& done) {
  // The archive is sealed first, then written where the user chooses.
  auto exporting = [](ProfileLibraryModel* self, std::string password, QJSValue done,
                      std::shared_ptr<bool> alive) -> Task<void> {
    // The lambda has no captures and receives the model, the password, the callback and the flag
    // as parameters. Those live in the coroutine's frame, whereas captures would vanish with the
    // lambda when exportProfileArchive returns.
    auto sealing = self->library_.makeProfileArchive(std::move(password));
    auto archive = co_await sealing;
    // Comes before any use of self or of the callback, because the model may have been destroyed
    // while the archive was sealed.
    if (!*alive) co_return;
    if (!archive) {
      if (done.isCallable()) done.call({QJSValue(false)});
      co_return;
    }
    // A std::function has to be copyable, so the bytes are shared: the chooser's callback and the
    // writing task hold the same block, without copying an archive that can be large.
    auto bytes = std::make_shared<kit::Bytes>(std::move(*archive));
    // True means that the archive is sealed, not that it is saved: the page can close its password
    // form before the file dialog opens. The result of the writing appears on the library's status
    // line.
    if (done.isCallable()) done.call({QJSValue(true)});
    self->choose(FileRequest::archiveDestination, [self, bytes](std::filesystem::path file) {
      self->saveArchive(std::move(file), bytes).detach();
    });
  };
  exporting(this, password.toStdString(), done, alive_).detach();
}

Task<void> ProfileLibraryModel::saveArchive(std::filesystem::path file, std::shared_ptr<const kit::Bytes> archive) {
  auto alive = alive_;
  // The destination may be a slow or remote disk: the window keeps running.
  auto writing = runDetached(model_.scheduler(), [file = std::move(file), archive] {
    // The file is readable and writable by its owner alone, and the atomic write keeps a failed
    // attempt from leaving half an archive at the destination.
    return kit::write_file_atomically(file, *archive, 0600);
  });
  auto written = co_await writing;
  // library_ is reached through this, so the flag is tested before either outcome is reported.
  if (!*alive) co_return;
  if (!written.ok()) {
    library_.reportProfileError(written.error());
    co_return;
  }
  library_.noteProfileArchiveSaved();
}

void ProfileLibraryModel::importProfileArchive(const QVariant& file, const QString& password, const QJSValue& done) {
  complete(library_.importProfileArchive(local_path(file), password.toStdString()), done);
}

void ProfileLibraryModel::chooseKeyFile(const QJSValue& chosen) {
  choose(FileRequest::keyFile, [chosen](std::filesystem::path file) {
    if (chosen.isCallable()) chosen.call({QJSValue(QUrl::fromLocalFile(QString::fromStdString(file.string())).toString())});
  });
}

QVariantMap ProfileLibraryModel::parseNodeLink(const QString& text) const {
  // On success the node has the editor's form, which createManualNode and nodeLink take back
  // unchanged. On failure the map has "error" and no "node", so "ok" has to be read first.
  auto node = kit::VeskNodeURIParser::parse(text.toStdString());
  if (!node.ok())
    return {{"ok", false}, {"error", AppLanguageController::localized(QString::fromStdString(node.error().description))}};
  return {{"ok", true}, {"node", node_to_variant(*node)}};
}

QString ProfileLibraryModel::nodeLink(const QVariantMap& node) const {
  auto parsed = node_from_variant(node);
  // A form that does not describe a node gives an empty text, so the page can offer the link only
  // when there is one.
  return parsed ? QString::fromStdString(kit::VeskNodeURIParser::format(*parsed)) : QString();
}

void ProfileLibraryModel::createManualNode(const QVariantMap& node, const QJSValue& done) {
  auto parsed = node_from_variant(node);
  if (!parsed) {
    // The form never reached the library, so this method reports the error on the library's status
    // line and answers the callback itself. No task starts.
    library_.reportProfileError(kit::make_error("invalidNode", "The node is not valid."));
    if (done.isCallable()) done.call({QJSValue(false)});
    return;
  }
  complete(library_.createManualNode(std::move(*parsed)), done);
}

namespace {

// The editor's nodes back to nodes; none when one of them is not a node.
std::optional<std::vector<kit::VeskNode>> nodes_from_variants(const QVariantList& list) {
  std::vector<kit::VeskNode> nodes;
  nodes.reserve(static_cast<std::size_t>(list.size()));
  for (const QVariant& item : list) {
    auto node = node_from_variant(item.toMap());
    // One unreadable entry refuses the whole list. The list replaces the stored one, so leaving
    // the entry out would delete that node without telling the user.
    if (!node) return std::nullopt;
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

QString localized_node_problem(const kit::VeskNodeProfileCompilerError& error) {
  using Kind = kit::VeskNodeProfileCompilerError::Kind;
  // The first two kinds carry a limit or two names that have to be filled into the translated
  // sentence. The others go through the keyed message, which brings its own values if it has any.
  switch (error.kind) {
    case Kind::tooManyNodes:
      return AppLanguageController::localizedFormat("A native profile supports at most %lld nodes.",
                                                    {QVariant::fromValue<qint64>(error.limit)});
    case Kind::unresolvedDialerProxy:
      return AppLanguageController::localizedFormat("%@ dials through %@, which is not another node of this profile.",
                                                    {library_text(error.nodeName), library_text(error.dialerName)});
    default: return keyed_localized(node_validation_message(error));
  }
}

}  // namespace

QVariantList ProfileLibraryModel::nativeProfileNodes(const QString& id) const {
  QVariantList out;
  for (const auto& managed : library_.profiles()) {
    // An unknown id, and a profile that is not native, end the loop without a match and give an
    // empty list.
    if (managed.id != id.toStdString() || !managed.profile.nativeNodes) continue;
    auto nodes = kit::VeskNodeDocument::decode(*managed.profile.nativeNodes);
    // A document that does not decode gives an empty list instead of part of the nodes; what the
    // editor shows is later saved as the complete list.
    if (!nodes.ok()) break;
    for (const auto& node : *nodes) out.append(node_to_variant(node));
    break;
  }
  return out;
}

QString ProfileLibraryModel::nativeNodesProblem(const QVariantList& list, bool checksDialers) const {
  auto nodes = nodes_from_variants(list);
  if (!nodes) return AppLanguageController::localized(QStringLiteral("The node is not valid."));
  // A trial compilation whose result is thrown away: nothing is stored, and the page can call this
  // while the user edits. An empty text means that no problem was found.
  auto compiled = kit::VeskNodeProfileCompiler::compile(*nodes);
  if (!compiled.ok()) {
    // The list's own reasons carry names and numbers the lookup fills in.
    if (auto problem = kit::VeskNodeProfileCompiler::check(*nodes)) return localized_node_problem(*problem);
    return keyed_localized(profile_operation_message(compiled.error()));
  }
  // The dialer test is separate, so a page can leave it out while the nodes refer to one another
  // in a list that is not complete yet.
  if (!checksDialers) return {};
  if (auto problem = kit::VeskNodeProfileCompiler::validateDialerProxies(*nodes)) return localized_node_problem(*problem);
  return {};
}

void ProfileLibraryModel::updateNativeNodes(const QString& id, const QVariantList& list, const QJSValue& done) {
  auto nodes = nodes_from_variants(list);
  if (!nodes) {
    library_.reportProfileError(kit::make_error("invalidNode", "The node is not valid."));
    if (done.isCallable()) done.call({QJSValue(false)});
    return;
  }
  complete(library_.updateNativeNodes(id.toStdString(), std::move(*nodes)), done);
}

void ProfileLibraryModel::downloadSubscription(const QString& address, const QJSValue& done) {
  // Spaces and line breaks around a pasted address are dropped here, since they are not part of
  // it.
  complete(library_.downloadSubscription(address.trimmed().toStdString()), done);
}

void ProfileLibraryModel::updateSubscription(bool automatic) { library_.updateSubscription(automatic).detach(); }

void ProfileLibraryModel::setSubscriptionAutoUpdate(const QString& id, const QVariant& interval, bool followProvider) {
  std::optional<std::int64_t> seconds;
  // Null and undefined stay "no interval". Converted directly they would become 0, a number of
  // seconds like any other.
  if (interval.isValid() && !interval.isNull()) seconds = interval.toLongLong();
  library_.setSubscriptionAutoUpdate(id.toStdString(), seconds, followProvider).detach();
}

void ProfileLibraryModel::acceptExternalSubscription(const QVariant& request, const QJSValue& done) {
  // Only the request the model holds is accepted; the view names it by id.
  const auto& pending = library_.pendingExternalSubscription();
  const auto id = request.toMap().value("id").toString().toStdString();
  // A page that sends no id accepts whatever request is waiting. With an id it has to be the same
  // one, so a dialog opened for an earlier link cannot accept the link that replaced it.
  if (!pending || (!id.empty() && id != pending->id)) {
    if (done.isCallable()) done.call({QJSValue(false)});
    return;
  }
  // The request is passed by value, so the operation keeps its copy when the library clears or
  // replaces the waiting one.
  complete(library_.acceptExternalSubscription(*pending), done);
}

void ProfileLibraryModel::saveProfileOverrides(const QVariant& record, const QJSValue& done) {
  std::optional<kit::ProfileOverride> overrides;
  // Null or undefined means "remove the overrides" and leaves the optional empty. A record that is
  // there but unreadable must not take that path, or a malformed edit would delete what is saved;
  // it is refused below.
  if (record.isValid() && !record.isNull()) {
    overrides = override_from_variant(record);
    if (!overrides) {
      library_.reportProfileError(kit::make_error("invalidProfileOverride", "The profile override is not valid."));
      if (done.isCallable()) done.call({QJSValue(false)});
      return;
    }
  }
  complete(library_.saveProfileOverrides(std::move(overrides)), done);
}

void ProfileLibraryModel::addCustomRule(const QVariantMap& rule, const QJSValue& done) {
  auto parsed = rule_from_variant(rule);
  if (!parsed) {
    if (done.isCallable()) done.call({QJSValue(false)});
    return;
  }
  complete(customRules_.addCustomRule(std::move(*parsed)), done);
}

void ProfileLibraryModel::updateCustomRule(const QVariantMap& rule, const QJSValue& done) {
  auto parsed = rule_from_variant(rule);
  // The rule is found by the id in the map, so the page sends back the one it read from
  // customRules(). An unknown kind ends the call with false and leaves the stored rule alone.
  if (!parsed) {
    if (done.isCallable()) done.call({QJSValue(false)});
    return;
  }
  complete(customRules_.updateCustomRule(std::move(*parsed)), done);
}

void ProfileLibraryModel::removeCustomRule(const QString& id) { customRules_.deleteCustomRule(id.toStdString()).detach(); }
void ProfileLibraryModel::undoCustomRuleDelete() { customRules_.undoDelete().detach(); }

QVariant ProfileLibraryModel::geoSiteRejection(const QVariant& value) {
  const auto& index = model_.bundledGeoSiteCategories();
  const std::string text = value.toString().toStdString();
  // An empty text means no objection. That is also the answer while no category index is
  // available, because a missing index cannot show that a category is wrong.
  if (!index || index->contains(text)) return QString();
  return AppLanguageController::localizedFormat(
      QStringLiteral("GEOSITE category %@ is not in the routing database. Check the spelling, for example cn, apple or openai."),
      {library_text(kit::GeoSiteCategoryIndex::categoryCode(text))});
}

void ProfileLibraryModel::toggleCustomRule(const QString& id) { customRules_.toggleCustomRule(id.toStdString()).detach(); }

void ProfileLibraryModel::moveCustomRule(const QString& id, const QString& direction) {
  // Without this test any other word would count as "down" in the choice below and move the rule.
  if (direction != QLatin1String("up") && direction != QLatin1String("down")) return;
  customRules_
      .moveCustomRule(id.toStdString(), direction == QLatin1String("up") ? kit::CustomRuleMoveDirection::up
                                                                           : kit::CustomRuleMoveDirection::down)
      .detach();
}

void ProfileLibraryModel::importCustomRules(const QVariantList& rules, const QJSValue& done) {
  std::vector<kit::CustomRule> parsed;
  // Entries with an unknown kind are left out and the rest are still imported, in their order.
  // This differs from the node list, where one bad entry refuses everything, because an import
  // adds rules and does not replace the list the page was editing.
  for (const auto& rule : rules)
    if (auto one = rule_from_variant(rule.toMap())) parsed.push_back(std::move(*one));
  complete(customRules_.importCustomRules(std::move(parsed)), done);
}

void ProfileLibraryModel::rebuildRoutingRules() { routingResources_.rebuildRoutingRules().detach(); }

void ProfileLibraryModel::downloadRoutingResources() { routingResources_.downloadRoutingResources().detach(); }

void ProfileLibraryModel::setAutomaticRoutingResourceUpdateEnabled(bool enabled) {
  routingResources_.setAutomaticRoutingResourceUpdateEnabled(enabled);
  // Emitted here directly, so a switch bound to this setting reads its value again whether or not
  // the resource model signals the change itself.
  emit changed();
}

void ProfileLibraryModel::chooseRoutingResourceFile(const QString& kind) {
  // The kind is settled before the dialog opens and kept by the callback. Any text other than
  // "geoSite" selects the country database.
  const auto resource = kind == QLatin1String("geoSite") ? kit::RoutingResourceKind::geoSite : kit::RoutingResourceKind::countryMMDB;
  choose(FileRequest::routingResource, [this, resource](std::filesystem::path file) {
    routingResources_.importRoutingResource(resource, std::move(file)).detach();
  });
}

}  // namespace app
