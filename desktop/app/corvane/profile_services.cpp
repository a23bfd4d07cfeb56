/*
 * Assembles the profile library, custom rules, routing resources, folder sync and page model over
 * one application group, and supplies the file dialogs, sync key store and screen capture they
 * call back into. The constructor builds in dependency order, since later objects hold references
 * or plain pointers to earlier ones; the struct declares its members in that same order, so
 * destruction runs from the pages back to the keys. Loading and schedules wait for start(), which
 * needs the finished set.
 */
#include "desktop/app/corvane/profile_services.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <mutex>

#include "desktop/model/language/app_language_controller.h"
#ifdef CORVANE_READS_QR_CODES
#include "desktop/model/profiles/qr/share_link_qr_reader.h"
#endif
#include "desktop/model/profiles/user_rule_stores.h"
#include "desktop/model/tunnel/kit_runtime_resources.h"
#include "kit/core/secret_backend.h"
#include "kit/net/https_client.h"

namespace app {
namespace {

using FileRequest = ProfileLibraryModel::FileRequest;
using FileAnswer = std::function<void(std::optional<std::filesystem::path>)>;

QString dialog_text(const char* key) { return AppLanguageController::localized(QString::fromUtf8(key)); }

// A non-modal dialog: the window keeps running while the user chooses,
// and the answer comes once (a path, or none when cancelled).
void open_file_dialog(QFileDialog* dialog, FileAnswer answer) {
  // The dialogs made here have no parent, so nothing else would free them; closing deletes the
  // dialog together with its connections.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Both handlers need to see the same flag. A plain bool captured by value would give each lambda
  // its own copy, and a selection followed by a rejection could then answer twice.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer, answered](const QString& file) {
    if (*answered) return;
    *answered = true;
    answer(std::filesystem::path(file.toStdString()));
  });
  QObject::connect(dialog, &QDialog::rejected, dialog, [answer, answered] {
    if (*answered) return;
    *answered = true;
    answer(std::nullopt);
  });
  // open() returns at once, so the answer arrives later from the event loop, after the caller has
  // returned; whatever `answer` captures must still be alive then.
  dialog->open();
}

void choose_profile_file(FileRequest request, FileAnswer answer) {
  auto* dialog = new QFileDialog();
  // The default for the requests that read a file: one that exists. Saving an archive overrides it
  // below.
  dialog->setFileMode(QFileDialog::ExistingFile);
  switch (request) {
    case FileRequest::profile:
      dialog->setWindowTitle(dialog_text("Import Profile"));
      dialog->setNameFilters({dialog_text("Profiles") + " (*.yaml *.yml *.conf *.txt)", dialog_text("All Files") + " (*)"});
      break;
    case FileRequest::archive:
      dialog->setWindowTitle(dialog_text("Import Portable Archive"));
      dialog->setNameFilters({dialog_text("Portable Archives") + " (*.corvanearchive)"});
      break;
    case FileRequest::archiveDestination:
      dialog->setWindowTitle(dialog_text("Export Portable Archive"));
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      // The destination usually doesn't exist yet, which ExistingFile would refuse. The default
      // suffix completes a name typed without one: "Backup" becomes "Backup.corvanearchive".
      dialog->setFileMode(QFileDialog::AnyFile);
      dialog->setDefaultSuffix(QStringLiteral("corvanearchive"));
      dialog->selectFile(QStringLiteral("Corvane Profiles.corvanearchive"));
      break;
    case FileRequest::keyFile:
      dialog->setWindowTitle(dialog_text("Choose Private Key"));
      // Private keys often sit in dot folders such as ~/.ssh, which the dialog leaves out unless
      // hidden entries are asked for. There is no name filter because key files commonly have no
      // extension.
      dialog->setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
      break;
    case FileRequest::routingResource:
      dialog->setWindowTitle(dialog_text("Import Routing Resource"));
      dialog->setNameFilters({dialog_text("Routing Resources") + " (*.mmdb *.dat)", dialog_text("All Files") + " (*)"});
      break;
    case FileRequest::qrImage:
      dialog->setWindowTitle(dialog_text("Choose QR Code Image"));
      dialog->setNameFilters({dialog_text("Images") + " (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"});
      break;
  }
  open_file_dialog(dialog, std::move(answer));
}

void choose_sync_folder(FileAnswer answer) {
  auto* dialog = new QFileDialog();
  dialog->setWindowTitle(dialog_text("Choose Sync Folder"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  open_file_dialog(dialog, std::move(answer));
}

// The secret store of the sync key: the one the library's own key lives
// in (the session's keyring, else the 0600 key files whose fallback the
// library's key store has already logged), so a key made by an earlier
// version is found again. The keyring is reached on the first use of the
// key, not at launch.
class SyncKeySecrets final : public kit::SecretBackend {
 public:
  explicit SyncKeySecrets(kit::AppGroupRoot group) : group_(std::move(group)) {}
  std::string_view name() const override { return "sync-key"; }
  kit::Result<std::optional<kit::Bytes>> lookup(std::string_view id) override { return backend().lookup(id); }
  kit::Result<void> store(std::string_view id, kit::ByteView key) override { return backend().store(id, key); }
  kit::Result<void> remove(std::string_view id) override { return backend().remove(id); }
  kit::Result<void> remove_all() override { return backend().remove_all(); }

 private:
  // Picks the store on the first call and keeps it for the life of this object: if no keyring
  // answered then, the key files stay in use even when a keyring appears later. The lock keeps two
  // first calls from each making a store. It is released before the caller uses the reference,
  // which stays valid because backend_ is never replaced, but the lookup or store itself runs
  // outside it.
  kit::SecretBackend& backend() {
    std::lock_guard lock(lock_);
    if (!backend_) {
      const std::string service(kit::DataProtectionProfileKeyStore::kDefaultService);
      backend_ = kit::connect_secret_service(service);
      if (!backend_) backend_ = std::make_unique<kit::FileSecretBackend>(group_, service);
    }
    return *backend_;
  }
  kit::AppGroupRoot group_;
  std::mutex lock_;
  std::unique_ptr<kit::SecretBackend> backend_;
};

std::shared_ptr<kit::SecretBackend> sync_key_secrets(const kit::AppGroupRoot& group) {
  return std::make_shared<SyncKeySecrets>(group);
}

#ifdef CORVANE_READS_QR_CODES
// A picture of every screen, read for QR codes on the pool. X11 hands the
// root window to any client; a Wayland session gives none (an empty
// picture), and the sheet then says so. Corvane's own windows are in the
// picture: they show no QR code.
kit::Result<std::function<std::vector<std::string>()>> scan_screens() {
  // Capturing has to happen here on the GUI thread, as QPixmap requires; the slower decoding goes
  // into the returned function, which works on QImage copies and may run elsewhere.
  std::vector<QImage> shots;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QImage shot = screen->grabWindow(0).toImage();
    // One screen without a picture fails the whole scan: with two screens and the second one
    // empty, the first shot is dropped and the error returned.
    if (shot.isNull() || shot.width() == 0)
      return kit::make_error("screenCaptureUnavailable", "This session does not allow a capture of the screen.");
    shots.push_back(shot);
  }
  // The function owns the shots, so it depends on no screen or window by the time it runs.
  // Payloads come in screen order, and a code visible on two screens is listed twice.
  return std::function<std::vector<std::string>()>([shots = std::move(shots)] {
    std::vector<std::string> payloads;
    for (const QImage& shot : shots) {
      auto found = ShareLinkQRReader::payloads(shot);
      payloads.insert(payloads.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return payloads;
  });
}
#endif

}  // namespace

ProfileServices::ProfileServices(TunnelManager& tunnel, const kit::AppGroupRoot& group,
                                 std::shared_ptr<ProfileTextCompiler> tooling, AppLinkActions links)
    : keys(std::make_shared<kit::DataProtectionProfileKeyStore>(kit::DataProtectionProfileKeyStore::standard(group))) {
  // Captures a copy of the shared pointer rather than `this`, so the key store lives as long as
  // any copy of the factory. The library and the folder sync both open the catalog through it.
  ProfileLibrary::StoreFactory openCatalog = [group, keys = keys] {
    return kit::ProfileCatalogStore::applicationGroup(group, *keys);
  };
  // One getter serves routing resource downloads, subscriptions and the routing resources object
  // below.
  auto getter = std::make_shared<kit::CurlHttpsGetter>();
  auto resources = std::make_shared<KitRuntimeResourceServices>(
      group, std::nullopt, std::make_shared<kit::RoutingResourceDownloadClient>(getter));
  ProfileLibrary::Inputs inputs{tunnel, openCatalog, std::move(tooling), std::move(resources),
                                kit::ProfileSubscriptionClient(getter)};
  inputs.links = std::move(links);
  inputs.nameText = ProfileLibraryModel::madeNamesInTheUsersLanguage();
  library = std::make_unique<ProfileLibrary>(std::move(inputs));
  customRules = std::make_unique<CustomRules>(tunnel, *library, [group] {
    return kit::Result<kit::CustomRuleStore>(kit::CustomRuleStore(group));
  });
  RoutingResources::Inputs resourceInputs{tunnel, [group] {
                                            return kit::Result<kit::RoutingResourceStore>(kit::RoutingResourceStore(group));
                                          }};
  resourceInputs.getter = getter;
  routingResources = std::make_unique<RoutingResources>(std::move(resourceInputs));
  ProfileCloudSync::Inputs syncInputs{tunnel, *library, openCatalog,
                                      ProfileCloudSync::secretStoreKey(sync_key_secrets(group), std::string(kSyncKeyID)),
                                      {}, &choose_sync_folder};
  // The user's rules travel with the profiles.
  syncInputs.userRules = user_rule_stores(group);
  // The plain pointer is sound because customRules is declared before cloudSync and so is
  // destroyed after it.
  syncInputs.reloadUserRules = [rules = customRules.get()](std::optional<kit::CloudSyncUserRulesSnapshot> snapshot) {
    return rules->reloadUserRulesAfterCloudSync(std::move(snapshot));
  };
  cloudSync = std::make_unique<ProfileCloudSync>(std::move(syncInputs));
  // Built last, as it refers to the four objects above; being the last member, it is also the
  // first to go.
  ProfileLibraryModel::Inputs pageInputs{tunnel, *library, *customRules, *routingResources, cloudSync.get(),
                                         &choose_profile_file};
#ifdef CORVANE_READS_QR_CODES
  pageInputs.readQRCodes = [](const std::filesystem::path& file) { return ShareLinkQRReader::payloadsInImageAt(file); };
  pageInputs.readQRCodesInData = [](kit::ByteView data) { return ShareLinkQRReader::payloadsInImageData(data); };
  pageInputs.scanScreen = &scan_screens;
#endif
  pageInputs.applications = &SourceAppDirectory::shared();
  pages = std::make_unique<ProfileLibraryModel>(std::move(pageInputs));
}

// `loadLibrary` governs the catalog load alone; rules, resource statuses and both schedules start
// either way. The load is not awaited, so the library may still be empty when this returns.
void ProfileServices::start(bool loadLibrary) {
  if (loadLibrary) library->load().detach();
  (void)customRules->load();
  routingResources->refreshRoutingResourceStatuses();
  routingResources->startRoutingResourceRefreshSchedule();
  library->startSubscriptionAutoUpdates();
}

}  // namespace app
