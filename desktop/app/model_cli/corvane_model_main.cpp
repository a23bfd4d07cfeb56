// corvane-model: the application model without its windows. It prepares
// the model for an engine, connects through that engine's provider (the
// installed program, or the one given with --provider), prints every state
// transition, optionally asks the provider for a group's selection, then
// disconnects and waits for the provider to stop.
//
//   corvane-model --profile FILE [--engine tun|transparent] [--state-dir DIR]
//                 [--snapshot GROUP] [--packet-socket] [--end-provider]
//                 [--wait-file FILE] [--commands FILE] [--provider PROGRAM ARGS... --]
//
// --wait-file keeps the tunnel up after "connected" until FILE exists.
// --commands FILE (with --wait-file): while connected, each time FILE
// appears its lines run through the model, then it is removed and "done"
// is printed. "chains" fetches one telemetry snapshot and prints
// "chain DESTINATION:PORT CHAIN" per live connection; "select GROUP MEMBER"
// switches a select group and prints "selection GROUP=MEMBER" as the
// model holds it afterwards. The custom rules go through the model's own
// operations, as the rules page calls them (stored, the summary
// recomputed, a connected engine reloaded): "rule-add LINE" adds a rule
// at the top, "rule-toggle N" switches the Nth rule off or on, "rule-move
// N up|down" moves it, "rules" prints "rule N LINE on|off" per rule, and
// "route DESTINATION" prints what the rules page's route test answers over
// the model's summary: "route DESTINATION KIND[,PAYLOAD] TARGET" for a
// match, else "route DESTINATION OUTCOME". A word with spaces is quoted,
// "..." or '...' (a backslash escapes the next character inside double
// quotes).
// --end-provider ends the provider process after the disconnect (for tests:
// a provider normally keeps running for the next connection).
// --packet-socket runs the packet tunnel in its packet-socket mode: the
// command plays the system's side of an inherited SOCK_SEQPACKET pair, so
// no TUN device and no privilege are needed.
//
// The exit status is 0 when the model reached connected and then
// disconnected, 1 otherwise, 2 for a wrong command line.
#include <QCoreApplication>
#include <QTimer>

#include <sys/socket.h>

#include <csignal>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/model/profiles/custom_rules.h"
#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/provider/json_provider_preferences.h"
#include "desktop/model/provider/provider_supervisor.h"
#include "desktop/model/runtime/qt_scheduler.h"
#include "desktop/model/runtime/sleep.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/kit_runtime_resources.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/rules/custom_rule_validator.h"
#include "kit/rules/route_match_engine.h"
#include "kit/stores/active_profile_store.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Task;
using app::TunnelManager;
using app::TunnelState;

struct Options {
  fs::path profile;
  kit::NetworkEngineMode engine = kit::NetworkEngineMode::tun;
  fs::path stateDir;
  std::optional<std::string> snapshotGroup;
  std::optional<app::ProviderProgram> provider;
  bool packetSocket = false;
  bool endProvider = false;
  fs::path waitFile;
  fs::path commandsFile;
};

constexpr const char* kUsage =
    "usage: corvane-model --profile FILE [options]\n"
    "\n"
    "Prepares the application model for an engine, connects through that engine's provider, prints every\n"
    "state transition (\"state NAME [TEXT]\"), then disconnects and waits for the provider to stop.\n"
    "Exit status: 0 connected and disconnected again, 1 otherwise, 2 a wrong command line.\n"
    "\n"
    "  --profile FILE          the profile to connect with (required)\n"
    "  --engine tun|transparent\n"
    "                          the engine and so the provider (default tun)\n"
    "  --state-dir DIR         the model's run and application-group folders (default a new temporary one)\n"
    "  --snapshot GROUP        once connected, print \"selection GROUP=MEMBER\" as the provider answers it\n"
    "  --packet-socket         run the packet tunnel on an inherited packet socket: no TUN device, no privilege\n"
    "  --end-provider          end the provider this command launched after the disconnect\n"
    "  --wait-file FILE        stay connected until FILE exists\n"
    "  --commands FILE         with --wait-file: run FILE's lines each time it appears, then print \"done\":\n"
    "                            chains                 print \"chain DESTINATION:PORT CHAIN\" per connection\n"
    "                            select GROUP MEMBER    switch a select group, print \"selection GROUP=MEMBER\"\n"
    "                            rule-add LINE          add a custom rule at the top (\"DST-PORT,8080,REJECT\")\n"
    "                            rule-toggle N          switch the Nth custom rule off or on\n"
    "                            rule-move N up|down    move the Nth custom rule\n"
    "                            rules                  print \"rule N LINE on|off\" per custom rule\n"
    "                            route DESTINATION      print the route test's answer over the model's rules\n"
    "                          quote a name with spaces: select \"My group\" 'Node 1'\n"
    "  --provider PROGRAM ARGS... --\n"
    "                          the provider program to launch instead of the installed one\n"
    "  --help                  print this text\n";

// The words of a commands-file line: split at blanks, with "..." and '...'
// keeping blanks inside a word (a backslash escapes the next character
// inside double quotes). None for an unclosed quote.
std::optional<std::vector<std::string>> command_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"' || c == '\'') {
      inWord = true;
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != c; ++j) {
        if (c == '"' && line[j] == '\\' && j + 1 < line.size()) ++j;
        word += line[j];
      }
      if (j >= line.size()) return std::nullopt;
      i = j;
    } else {
      inWord = true;
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--profile" && i + 1 < argc) {
      o.profile = argv[++i];
    } else if (a == "--engine" && i + 1 < argc) {
      std::string e = argv[++i];
      if (e != "tun" && e != "transparent") return std::nullopt;
      o.engine = e == "tun" ? kit::NetworkEngineMode::tun : kit::NetworkEngineMode::transparent;
    } else if (a == "--state-dir" && i + 1 < argc) {
      o.stateDir = argv[++i];
    } else if (a == "--snapshot" && i + 1 < argc) {
      o.snapshotGroup = argv[++i];
    } else if (a == "--wait-file" && i + 1 < argc) {
      o.waitFile = argv[++i];
    } else if (a == "--commands" && i + 1 < argc) {
      o.commandsFile = argv[++i];
    } else if (a == "--end-provider") {
      o.endProvider = true;
    } else if (a == "--packet-socket") {
      o.packetSocket = true;
    } else if (a == "--provider" && i + 1 < argc) {
      app::ProviderProgram program{argv[++i], {}, {}};
      while (i + 1 < argc && std::string(argv[i + 1]) != "--") program.arguments.push_back(argv[++i]);
      if (i + 1 < argc) ++i;  // the closing "--"
      o.provider = std::move(program);
    } else {
      return std::nullopt;
    }
  }
  if (o.profile.empty()) return std::nullopt;
  if (!o.commandsFile.empty() && o.waitFile.empty()) return std::nullopt;
  if (o.stateDir.empty()) o.stateDir = fs::temp_directory_path() / ("corvane-model-" + std::to_string(::getpid()));
  return o;
}

// Always granted: installing a provider with its capability is the
// package's step, not the model's.
class InstalledProviders final : public app::SystemExtensionActivating {
 public:
  Task<kit::Result<void>> activate(std::string, std::function<void()>) override { co_return kit::ok(); }
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Waits until `done` holds, up to `limit`.
template <typename Pred>
Task<bool> wait_for(app::Scheduler& scheduler, app::Duration limit, Pred done) {
  const auto deadline = scheduler.now() + limit;
  while (!done()) {
    if (scheduler.now() >= deadline) co_return false;
    co_await app::sleep_for(scheduler, 50ms);
  }
  co_return true;
}

// The Nth (from 1) custom rule's id, or none.
std::optional<std::string> custom_rule_id(const app::CustomRules& rules, const std::string& number) {
  std::size_t n = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::size_t(c - '0');
  }
  if (n == 0 || n > rules.rules().size()) return std::nullopt;
  return rules.rules()[n - 1].id;
}

// A custom-rule operation's end: "rules changed", or its message.
void say_rule_outcome(bool ok, const app::CustomRules& rules) {
  say(ok ? std::string("rules changed") : "error rule " + rules.message().value_or("failed"));
}

const char* route_outcome_name(kit::RouteMatchAssessment::Outcome outcome) {
  using O = kit::RouteMatchAssessment::Outcome;
  switch (outcome) {
    case O::match: return "match";
    case O::undecidable: return "undecidable";
    case O::noMatch: return "noMatch";
    case O::invalidDestination: return "invalidDestination";
    case O::needsPort: return "needsPort";
  }
  return "noMatch";
}

// One line of a commands file (see the usage above).
Task<void> run_command(TunnelManager& model, app::CustomRules& rules, const std::string& line) {
  auto words = command_words(line);
  if (!words) {
    say("error unclosed quote");
    co_return;
  }
  const std::string verb = words->empty() ? std::string() : words->front();
  if (verb == "chains") {
    // The model's own fetch publishes the snapshot; a failed one keeps the
    // last, so the answer is read here as well to report a failure.
    auto client = app::ProviderMessageClient::guarded(model);
    auto snapshot = co_await client.telemetry(app::TelemetryModel::kMaximumConnections);
    if (!snapshot.ok()) {
      say("error telemetry " + snapshot.error().code);
      co_return;
    }
    model.telemetry().applyTelemetrySnapshot(std::move(*snapshot));
    for (const auto& c : model.telemetry().snapshot().connections) {
      say("chain " + c.destination + ":" + std::to_string(c.destinationPort) + " " + c.chain);
    }
  } else if (verb == "select") {
    if (words->size() != 3) {
      say("error select takes GROUP MEMBER");
      co_return;
    }
    const std::string group = (*words)[1], member = (*words)[2];
    auto selecting = model.selection().requestProxySelection(group, member);
    co_await std::move(selecting);
    const auto& selections = model.selection().proxySelections();
    auto found = selections.find(group);
    const auto& messages = model.selection().proxySelectionMessages();
    auto message = messages.find(group);
    say("selection " + group + "=" +
        (found != selections.end() && found->second.selected ? *found->second.selected : std::string("none")) +
        (message != messages.end() ? " " + message->second : std::string()));
  } else if (verb == "rule-add") {
    if (words->size() != 2) {
      say("error rule-add takes LINE");
      co_return;
    }
    auto rule = kit::parse_custom_rule((*words)[1], kit::make_uuid());
    if (!rule.ok()) {
      say("error rule " + rule.error().description);
      co_return;
    }
    auto adding = rules.addCustomRule(std::move(*rule));
    say_rule_outcome(co_await std::move(adding), rules);
  } else if (verb == "rule-toggle" || verb == "rule-move") {
    const bool moves = verb == "rule-move";
    const bool wordsFit = words->size() == (moves ? 3u : 2u) &&
                          (!moves || (*words)[2] == "up" || (*words)[2] == "down");
    auto id = wordsFit ? custom_rule_id(rules, (*words)[1]) : std::nullopt;
    if (!id) {
      say("error " + verb + (moves ? " takes N up|down" : " takes N") + " of an existing rule");
      co_return;
    }
    if (moves) {
      auto moving = rules.moveCustomRule(*id, (*words)[2] == "up" ? kit::CustomRuleMoveDirection::up
                                                                 : kit::CustomRuleMoveDirection::down);
      say_rule_outcome(co_await std::move(moving), rules);
    } else {
      auto toggling = rules.toggleCustomRule(*id);
      say_rule_outcome(co_await std::move(toggling), rules);
    }
  } else if (verb == "rules") {
    std::size_t n = 0;
    for (const auto& rule : rules.rules()) {
      say("rule " + std::to_string(++n) + " " + rule.toSkarnString() + (rule.isEnabled ? " on" : " off"));
    }
  } else if (verb == "route") {
    if (words->size() != 2) {
      say("error route takes DESTINATION");
      co_return;
    }
    // What the rules page's route test reads: the summary of the text the
    // engine runs.
    const auto& summary = model.activeProfileSummary();
    const std::vector<kit::RuleConfigurationSummary> none;
    const auto assessment = kit::RouteMatchEngine::assess((*words)[1], summary ? summary->rules : none);
    if (assessment.result) {
      const auto& rule = assessment.result->rule;
      say("route " + (*words)[1] + " " + rule.kind + (rule.payload ? "," + *rule.payload : std::string()) + " " +
          rule.target);
    } else {
      say("route " + (*words)[1] + " " + route_outcome_name(assessment.outcome));
    }
  } else if (!verb.empty()) {
    say("error unknown command " + verb);
  }
}

// Runs commands files until the wait file exists.
Task<void> serve_commands(TunnelManager& model, app::CustomRules& rules, const Options& options) {
  auto& scheduler = model.scheduler();
  for (;;) {
    co_await wait_for(scheduler, std::chrono::hours(24),
                      [&] { return fs::exists(options.waitFile) || fs::exists(options.commandsFile); });
    if (!fs::exists(options.commandsFile)) co_return;
    std::ifstream in(options.commandsFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    in.close();
    std::error_code ec;
    fs::remove(options.commandsFile, ec);
    for (const auto& line : lines) co_await run_command(model, rules, line);
    say("done");
  }
}

Task<int> connect_and_disconnect(TunnelManager& model, app::CustomRules& rules, const Options& options) {
  using Kind = TunnelState::Kind;
  auto& scheduler = model.scheduler();
  co_await model.prepare();
  if (model.state().is(Kind::failed)) co_return 1;
  co_await model.setEnabled(true);
  bool connected = co_await model.waitUntilConnected(90s);
  if (!connected) {
    say("error did not connect");
    co_return 1;
  }
  if (options.snapshotGroup) {
    auto client = app::ProviderMessageClient::guarded(model);
    auto group = *options.snapshotGroup;
    auto state = co_await client.snapshot(std::move(group));
    if (state.ok()) {
      say("selection " + *options.snapshotGroup + "=" + state->selected.value_or("none"));
    } else {
      say("selection failed " + state.error().code);
    }
  }
  if (!options.waitFile.empty()) {
    // Stays connected until someone creates the file.
    say("connected");
    if (!options.commandsFile.empty()) {
      co_await serve_commands(model, rules, options);
    } else {
      co_await wait_for(scheduler, std::chrono::hours(24), [&] { return fs::exists(options.waitFile); });
    }
  }
  co_await model.setEnabled(false);
  bool stopped = co_await wait_for(scheduler, 40s, [&] { return model.state().is(Kind::disconnected); });
  if (options.endProvider) {
    // The provider this command launched, by its id.
    auto* channel = dynamic_cast<app::ChannelProviderConnection*>(model.manager() ? model.manager()->connection() : nullptr);
    if (channel && channel->providerPid()) {
      ::kill(*channel->providerPid(), SIGTERM);
      co_await wait_for(scheduler, 10s, [&] { return !channel->attached(); });
    }
  }
  co_return stopped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--provider") break;  // the provider's own arguments follow
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  QCoreApplication qt(argc, argv);
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream in(options->profile);
  if (!in) {
    std::fprintf(stderr, "corvane-model: cannot read %s\n", options->profile.c_str());
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (auto valid = kit::check_profile_text(text.str()); !valid.ok()) {
    std::fprintf(stderr, "corvane-model: %s\n", valid.error().description.c_str());
    return 2;
  }

  app::QtScheduler scheduler;
  std::error_code ec;
  fs::create_directories(options->stateDir, ec);
  app::ProviderSupervisor supervisor(scheduler, options->stateDir / "run", options->stateDir / "group");
  auto kind = options->engine == kit::NetworkEngineMode::tun ? kit::ProviderKind::packetTunnel
                                                             : kit::ProviderKind::transparentProxy;
  // The system's end of the packet socket stays open while the command runs.
  int packetPair[2] = {-1, -1};
  if (options->packetSocket) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packetPair) != 0) {
      std::fprintf(stderr, "corvane-model: no packet socket\n");
      return 1;
    }
    app::ProviderProgram program;
    if (options->provider) {
      program = *options->provider;
    } else if (auto found = app::ProviderSupervisor::locate(kind)) {
      program = {*found,
                 {"--channel", supervisor.channelPath(kind).string(), "--app-group",
                  (options->stateDir / "group").string()},
                 {}};
    } else {
      std::fprintf(stderr, "corvane-model: the provider program is not installed\n");
      return 1;
    }
    program.arguments.push_back("--packet-socket");
    program.arguments.push_back(std::to_string(packetPair[1]));
    program.inheritedFds.push_back(packetPair[1]);
    options->provider = std::move(program);
  }
  if (options->provider) supervisor.setProgram(kind, *options->provider);
  auto sessions = [&supervisor](app::ProviderManagerClass cls, const std::string&) -> std::shared_ptr<app::ProviderConnection> {
    return supervisor.connection(cls == app::ProviderManagerClass::tunnelProvider ? kit::ProviderKind::packetTunnel
                                                                                  : kit::ProviderKind::transparentProxy);
  };
  auto preferences = app::JsonProviderPreferences::open(options->stateDir / "providers", sessions, scheduler);
  if (!preferences.ok()) {
    std::fprintf(stderr, "corvane-model: %s\n", preferences.error().description.c_str());
    return 1;
  }

  kit::InMemoryDefaults defaults;
  (void)kit::PrivacyConsentStore(defaults).accept(TunnelManager::kCurrentPrivacyDisclosureVersion);
  (void)defaults.set(TunnelManager::kNetworkEngineModeKey, std::string(app::engine_name(options->engine)));
  InstalledProviders activator;
  auto group = kit::AppGroupRoot::open(options->stateDir / "group");
  if (!group.ok()) {
    std::fprintf(stderr, "corvane-model: %s\n", group.error().description.c_str());
    return 1;
  }
  auto resources = std::make_shared<app::KitRuntimeResourceServices>(
      *group, std::nullopt,
      std::make_shared<kit::RoutingResourceDownloadClient>(std::make_shared<kit::CurlHttpsGetter>()));
  auto compiler = std::make_shared<app::KitProfileTextCompiler>(
      std::make_shared<kit::RuleProviderEngine>(std::make_shared<kit::CurlHttpsGetter>(), *group));
  TunnelManager::Inputs inputs{scheduler, defaults, *preferences, activator, compiler, resources, nullptr};
  TunnelManager model(std::move(inputs));
  // The custom rules as the application keeps them: in the group's store,
  // over the library that recomputes the summary and reloads the engine.
  // This command has no profile catalog; the active profile is set below.
  auto getter = std::make_shared<kit::CurlHttpsGetter>();
  app::ProfileLibrary library(app::ProfileLibrary::Inputs{
      model, [] { return kit::Result<kit::ProfileCatalogStore>(kit::make_error("noCatalog", "No profile catalog here.")); },
      compiler, resources, kit::ProfileSubscriptionClient(getter)});
  app::CustomRules customRules(model, library, [root = *group] {
    return kit::Result<kit::CustomRuleStore>(kit::CustomRuleStore(root));
  });
  model.setActiveProfile(kit::ActiveProfile{options->profile.stem().string(), text.str(), kit::now_date(),
                                            std::nullopt, std::nullopt, std::nullopt});
  // What the profile library gives the app: the groups the model may switch.
  if (auto summary = resources->inspect(text.str(), {}); summary.ok()) model.setActiveProfileSummary(std::move(*summary));
  // Rules stored by an earlier run of this state folder apply too.
  if (auto loaded = customRules.load(); !loaded.ok()) {
    std::fprintf(stderr, "corvane-model: %s\n", loaded.error().description.c_str());
    return 1;
  }
  QObject::connect(&model, &TunnelManager::stateChanged, [&model] {
    const auto& s = model.state();
    say("state " + std::string(app::state_name(s.kind)) + (s.failureText.empty() ? "" : " " + s.failureText));
  });

  int exitCode = 1;
  auto run = [&]() -> Task<void> {
    exitCode = co_await connect_and_disconnect(model, customRules, *options);
    QCoreApplication::exit(exitCode);
  };
  QTimer::singleShot(0, [&] { run().detach(); });
  qt.exec();
  return exitCode;
}
