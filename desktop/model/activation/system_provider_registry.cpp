/*
 * Reads installed providers from disk and installs the application's own copy by running a helper
 * process. submit() defers to the event loop, where a properties request is answered from
 * installedCopies() and an activation request passes through the checks in activate() before
 * runInstallHelper() starts the helper, directly or through pkexec. The map installing_ ties these
 * together: an entry lasts as long as its process runs, blocks a second install of the same
 * identifier and makes installedCopies() report that copy as waiting.
 */
#include "desktop/model/activation/system_provider_registry.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "desktop/model/activation/activation_policy.h"

namespace app {
namespace fs = std::filesystem;

namespace {

// pkexec's own exit codes: the prompt was dismissed, or no one could be
// asked / the caller is not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// A missing file, malformed JSON and a top level that is not an object all give nullopt, so
// callers handle one kind of failure and no exception for bad syntax.
std::optional<nlohmann::json> read_bundle_info(const fs::path& bundle) {
  std::ifstream in(bundle / "info.json");
  if (!in) return std::nullopt;
  auto info = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  return info;
}

// A missing key and a value of another type both read as empty: "CFBundleVersion": 42 without
// quotes gives "", not "42".
std::string text_field(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Root owns the file and no one else may write it: anything else is not
// an installed copy, whatever capability it claims.
bool owned_by_root_and_sealed(const fs::path& path) {
  // lstat does not follow a symbolic link, so a link fails the regular file test even when its
  // target belongs to root. With root as owner, mode 0755 passes and 0775 fails on the group write
  // bit.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The delegate is looked up at the moment of each delivery, because the submitter may have cleared
// it since the request was queued or the helper started.
void deliver(const std::shared_ptr<ExtensionRequest>& request, const auto& call) {
  if (request && request->delegate) call(*request->delegate);
}

}  // namespace

bool isSafeBundleName(const std::string& name) {
  // The name becomes part of a path and an argument of the install helper. Without '/' it stays
  // one path component, the ban on a leading '.' rules out "..", and the ban on a leading '-'
  // keeps it from reading as an option. Dots further in are fine, as in "a_b-1.provider".
  if (name.empty() || name.size() > 200 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::uint32_t effectiveFileCapabilities(const fs::path& program) {
  std::uint32_t raw[XATTR_CAPS_SZ_3 / sizeof(std::uint32_t)] = {};
  const auto size = ::getxattr(program.c_str(), "security.capability", raw, sizeof raw);
  // getxattr returns -1 when the file or the attribute is missing. The size constant is cast to
  // signed for that reason: in an unsigned comparison -1 would become a huge number and pass.
  if (size < static_cast<ssize_t>(XATTR_CAPS_SZ_1)) return 0;
  // The attribute is little-endian on disk; this platform is too.
  const std::uint32_t magic = raw[0];
  const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
  if (revision != VFS_CAP_REVISION_1 && revision != VFS_CAP_REVISION_2 && revision != VFS_CAP_REVISION_3) return 0;
  // Without the effective flag the kernel does not switch the permitted capabilities on at exec,
  // so such a file counts as holding none.
  if ((magic & VFS_CAP_FLAGS_EFFECTIVE) == 0) return 0;
  return raw[1];  // the permitted set's low word
}

bool hasNetworkAdminCapability(const fs::path& program) {
  // CAP_NET_ADMIN is number 12, so the mask is 0x1000.
  return (effectiveFileCapabilities(program) & (1u << CAP_NET_ADMIN)) != 0;
}

SystemProviderRegistry::Options SystemProviderRegistry::defaultOptions() {
  Options options;
  options.bundlesRoot = bundledProvidersRoot();
  if (const char* env = std::getenv("CORVANE_PROVIDER_INSTALL_ROOT"); env && *env)
    options.installRoot = env;
  else
    options.installRoot = "/usr/local/lib/corvane/providers";
  if (const char* env = std::getenv("CORVANE_INSTALL_HELPER"); env && *env) {
    options.installHelper = env;
  } else {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // Two steps up from the executable: /opt/x/bin/app gives
    // /opt/x/libexec/corvane/corvane-install-provider. If the link cannot be read, installHelper
    // stays empty.
    if (!ec) options.installHelper = exe.parent_path().parent_path() / "libexec" / "corvane" / "corvane-install-provider";
  }
  auto pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
  if (!pkexec.isEmpty()) options.pkexec = fs::path(pkexec.toStdString());
  options.runningAsRoot = ::geteuid() == 0;
  return options;
}

SystemProviderRegistry::SystemProviderRegistry(Options options) : options_(std::move(options)) {}

SystemProviderRegistry::~SystemProviderRegistry() {
  for (auto& [id, process] : installing_) {
    // Signals are cut first. Otherwise the wait below could emit finished(), whose handler erases
    // from installing_ during this loop and schedules a second deletion of the same process.
    process->disconnect();
    process->kill();
    process->waitForFinished(1000);
    delete process;
  }
}

std::vector<ExtensionInstallation> SystemProviderRegistry::installedCopies(const std::string& identifier) const {
  std::vector<ExtensionInstallation> copies;
  if (!isSafeBundleName(identifier)) return copies;
  const auto bundle = options_.installRoot / (identifier + ".provider");
  auto info = read_bundle_info(bundle);
  const bool waiting = installing_.count(identifier) != 0;
  if (!info) {
    // A first install waiting for its password is still worth reporting:
    // the probe then says "awaiting approval" rather than "not installed".
    if (waiting) copies.push_back(ExtensionInstallation{identifier, "", "", false, true, false});
    return copies;
  }
  // The directory name alone is not enough: a bundle whose info names another identifier is not
  // reported, even while an install is running.
  if (text_field(*info, "CFBundleIdentifier") != identifier) return copies;
  const auto executable = text_field(*info, "CFBundleExecutable");
  const auto program = bundle / executable;
  // The name check comes first, so the file tests run just on a direct child of the bundle. An
  // empty or unusable program name leaves the copy listed but not enabled.
  const bool enabled = isSafeBundleName(executable) && owned_by_root_and_sealed(program) &&
                       hasNetworkAdminCapability(program);
  copies.push_back(ExtensionInstallation{identifier, text_field(*info, "CFBundleVersion"),
                                         text_field(*info, "CFBundleShortVersionString"), enabled, waiting, false});
  return copies;
}

std::string SystemProviderRegistry::manualInstallCommand(const std::string& identifier) const {
  const auto bundle = options_.bundlesRoot / (identifier + ".provider");
  std::string executable;
  if (auto info = read_bundle_info(bundle)) executable = text_field(*info, "CFBundleExecutable");
  return "sudo " + options_.installHelper.string() + " " + bundle.string() + " " + options_.installRoot.string() +
         " " + executable;
}

void SystemProviderRegistry::submit(std::shared_ptr<ExtensionRequest> request) {
  // A null request is dropped without an answer.
  if (!request) return;
  // Answers never arrive inside submit(): the caller finishes its own
  // bookkeeping first, as with the platform's registry.
  QTimer::singleShot(0, [this, request] {
    if (request->kind == ExtensionRequest::Kind::properties)
      answerProperties(request);
    else
      activate(request);
  });
}

void SystemProviderRegistry::answerProperties(const std::shared_ptr<ExtensionRequest>& request) {
  if (!isSafeBundleName(request->identifier)) {
    deliver(request, [&](ExtensionRequestDelegate& d) {
      d.failed(*request, RegistryError::of(RegistryErrorCode::missingIdentifier, "not a provider identifier"));
    });
    return;
  }
  // No copy at all is a normal answer with an empty list, not a failure.
  auto copies = installedCopies(request->identifier);
  deliver(request, [&](ExtensionRequestDelegate& d) { d.foundProperties(*request, std::move(copies)); });
}

void SystemProviderRegistry::activate(const std::shared_ptr<ExtensionRequest>& request) {
  const auto& id = request->identifier;
  auto fail = [&](RegistryErrorCode code, std::string text) {
    deliver(request, [&](ExtensionRequestDelegate& d) { d.failed(*request, RegistryError::of(code, std::move(text))); });
  };
  if (!isSafeBundleName(id)) return fail(RegistryErrorCode::missingIdentifier, "not a provider identifier");
  // The new request is the one that fails; the running install goes on undisturbed and still
  // answers its own request.
  if (installing_.count(id)) return fail(RegistryErrorCode::requestSuperseded, "an install of " + id + " is running");
  auto own = bundledExtensionVersion(options_.bundlesRoot, id);
  auto info = read_bundle_info(options_.bundlesRoot / (id + ".provider"));
  const auto executable = info ? text_field(*info, "CFBundleExecutable") : std::string{};
  if (!own || !isSafeBundleName(executable))
    return fail(RegistryErrorCode::extensionNotFound, "the application carries no usable copy of " + id);

  auto copies = installedCopies(id);
  if (!copies.empty()) {
    const auto& installed = copies.front();
    // The same build and version, already enabled, completes without running the helper or
    // prompting. The same version without its capability fails this test and also skips the
    // replacement question below, so the helper runs again to restore it.
    if (installed.enabled && installed.bundleVersion == own->bundleVersion && installed.shortVersion == own->shortVersion) {
      deliver(request, [&](ExtensionRequestDelegate& d) { d.finished(*request, static_cast<int>(RequestResult::completed)); });
      return;
    }
    if (installed.bundleVersion != own->bundleVersion || installed.shortVersion != own->shortVersion) {
      // Stays empty when the delegate has been cleared. An empty optional differs from replace, so
      // nothing is installed when there is no one to ask.
      std::optional<ReplacementAction> action;
      deliver(request, [&](ExtensionRequestDelegate& d) {
        action = d.replacementAction(*request, ExtensionVersion{id, installed.bundleVersion, installed.shortVersion}, *own);
      });
      if (action != ReplacementAction::replace)
        return fail(RegistryErrorCode::requestCanceled, "the installed copy of " + id + " was kept");
    }
  }
  runInstallHelper(request, executable);
}

void SystemProviderRegistry::runInstallHelper(const std::shared_ptr<ExtensionRequest>& request,
                                              const std::string& executable) {
  const auto& id = request->identifier;
  const auto bundle = options_.bundlesRoot / (id + ".provider");
  QStringList helperArguments{QString::fromStdString(bundle.string()), QString::fromStdString(options_.installRoot.string()),
                              QString::fromStdString(executable)};
  QString program;
  QStringList arguments;
  // Remembered for later, since exit codes 126 and 127 have pkexec's meaning just when pkexec was
  // the program started.
  const bool prompted = !options_.runningAsRoot;
  if (options_.runningAsRoot) {
    program = QString::fromStdString(options_.installHelper.string());
    arguments = helperArguments;
  } else if (options_.pkexec) {
    program = QString::fromStdString(options_.pkexec->string());
    arguments << QString::fromStdString(options_.installHelper.string()) << helperArguments;
  } else {
    deliver(request, [&](ExtensionRequestDelegate& d) {
      d.failed(*request, RegistryError::of(RegistryErrorCode::authorizationRequired,
                                           "no administrator prompt is available; run: " + manualInstallCommand(id)));
    });
    return;
  }

  auto* process = new QProcess;
  process->setProcessChannelMode(QProcess::SeparateChannels);
  // Entered before start(), because a failed start may call done() at once and done() expects to
  // remove this entry. The process has no parent, so done() or the destructor has to delete it.
  installing_[id] = process;
  auto done = [this, request, id, process](std::optional<RegistryError> error) {
    // The entry goes before the delegate hears the result, so a delegate that looks at
    // installedCopies() no longer sees the install as waiting. deleteLater() is needed because
    // this runs inside one of the process's own signals.
    installing_.erase(id);
    process->deleteLater();
    if (error)
      deliver(request, [&](ExtensionRequestDelegate& d) { d.failed(*request, std::move(*error)); });
    else
      deliver(request, [&](ExtensionRequestDelegate& d) { d.finished(*request, static_cast<int>(RequestResult::completed)); });
  };
  QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError error) {
    // A process that fails to start emits no finished(), so it must be answered here. A crash
    // emits both signals and is left to the finished() handler, which keeps done() to one call per
    // process.
    if (error != QProcess::FailedToStart) return;
    done(RegistryError::of(RegistryErrorCode::unknown, "the install step could not start: " + process->errorString().toStdString()));
  });
  QObject::connect(process, &QProcess::finished, process,
                   [this, process, done, id, prompted](int code, QProcess::ExitStatus status) {
    if (status == QProcess::NormalExit && code == 0) return done(std::nullopt);
    if (prompted && status == QProcess::NormalExit && code == kPkexecDismissed)
      return done(RegistryError::of(RegistryErrorCode::requestCanceled, "the administrator prompt was dismissed"));
    if (prompted && status == QProcess::NormalExit && code == kPkexecNotAuthorized)
      return done(RegistryError::of(RegistryErrorCode::authorizationRequired,
                                    "not authorised to install; run: " + manualInstallCommand(id)));
    // Whatever the helper wrote to its error output becomes the description. With exit code 1 and
    // no output it reads "the install step ended with status 1".
    auto text = QString::fromLocal8Bit(process->readAllStandardError()).trimmed().toStdString();
    if (text.empty()) text = "the install step ended with status " + std::to_string(code);
    done(RegistryError::of(RegistryErrorCode::validationFailed, std::move(text)));
  });
  process->start(program, arguments);
  // start() can report its failure before it returns, and done() has then already answered and
  // removed the entry. The check keeps an approval notice from following that final answer;
  // comparing the pointer makes sure the entry belongs to this process.
  const auto still_running = installing_.find(id);
  if (prompted && still_running != installing_.end() && still_running->second == process) deliver(request, [&](ExtensionRequestDelegate& d) { d.needsUserApproval(*request); });
}

}  // namespace app
