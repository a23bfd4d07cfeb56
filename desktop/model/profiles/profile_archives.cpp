// Portable archives: the whole library sealed with a password, and an
// archive merged back into the library. The password never leaves these
// calls; the library's active profile does not change on import.
#include <system_error>

#include "desktop/model/profiles/file_bytes.h"
#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/profiles/profile_messages.h"
#include "kit/codecs/portable_archive.h"

namespace app {

// Seals a copy of the catalog away from the main thread and returns the bytes, or nullopt with a
// message set. An empty library is refused before any work starts.
Task<std::optional<kit::Bytes>> ProfileLibrary::makeProfileArchive(std::string password) {
  auto alive = alive_;
  if (!model_.refreshPrivacyConsent() || model_.operations().isTransferringProfiles || profiles_.empty()) {
    setMessage("No profiles available to export.", true);
    co_return std::nullopt;
  }
  // A copy, so later changes to the library do not reach the sealing job.
  kit::ProfileCatalog catalog{profiles_, activeProfileID_};
  model_.setOperation(&OperationFlags::isTransferringProfiles, true);
  publish();
  // The job owns its catalog, password and costs and does not capture this, so it does not depend
  // on the library staying alive.
  auto sealing = offMain([catalog = std::move(catalog), password = std::move(password), costs = archiveParameters_] {
    return kit::PortableProfileArchiveCodec::seal(catalog, password, costs);
  });
  auto sealed = co_await sealing;
  if (!*alive) co_return std::nullopt;
  model_.setOperation(&OperationFlags::isTransferringProfiles, false);
  if (!sealed.ok()) {
    setMessage(sealed.error().description, true);
    co_return std::nullopt;
  }
  // Clears a message left by an earlier attempt.
  setMessage(std::nullopt, false);
  co_return std::move(*sealed);
}

// Works in two background stages, opening the archive and then merging it, and applies the catalog
// only when both succeed. Each stage reports its own error and returns false.
Task<bool> ProfileLibrary::importProfileArchive(std::filesystem::path file, std::string password) {
  auto alive = alive_;
  if (!model_.refreshPrivacyConsent() || !model_.hasAcceptedPrivacyDisclosure() ||
      !ConnectionGates::canChangeSettings(model_.gateInputs())) {
    setMessage("Stop the secure connection before changing profiles.", true);
    co_return false;
  }
  model_.setOperation(&OperationFlags::isTransferringProfiles, true);
  publish();
  auto opening = offMain([file, password = std::move(password)]() -> kit::Result<kit::ProfileCatalog> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // The size is checked before anything is read.
    if (!ec && size > kMaximumArchiveBytes)
      return kit::make_error("archiveTooLarge",
                             keyed_sentences({keyed_text("The archive is too large (%lld bytes).", {std::to_string(size)}),
                                              size_limit_text(kMaximumArchiveBytes)}));
    auto bytes = read_file_bytes(file);
    if (!bytes) return kit::make_error("archiveUnreadable", "The archive could not be read.");
    return kit::PortableProfileArchiveCodec::open(*bytes, password);
  });
  auto opened = co_await opening;
  if (!*alive) co_return false;
  // Ends the transfer and shows the error for either stage. It uses this, so it may be called only
  // after the alive test.
  const auto fail = [this](const kit::Error& error) {
    model_.setOperation(&OperationFlags::isTransferringProfiles, false);
    setMessage(error.description, true);
  };
  if (!opened.ok()) {
    fail(opened.error());
    co_return false;
  }
  auto merging = offMain([this, incoming = std::move(*opened)]() -> kit::Result<kit::ProfileCatalog> {
    auto store = openStore_();
    if (!store.ok()) return std::move(store).error();
    return store->mergeValidated(incoming);
  });
  auto merged = co_await merging;
  if (!*alive) co_return false;
  if (!merged.ok()) {
    fail(merged.error());
    co_return false;
  }
  // Read before merged is moved away. It is the size of the whole merged catalog, not the number
  // of imported profiles: a library of 3 that gains 2 reports 5.
  const auto count = merged->profiles.size();
  auto applying = applyProfileCatalog(std::move(*merged));
  co_await applying;
  if (!*alive) co_return false;
  // Cleared only after the catalog has been applied, so the transfer counts as running until the
  // library shows the result.
  model_.setOperation(&OperationFlags::isTransferringProfiles, false);
  setMessage(keyed_text("%lld profiles are available after secure import.", {std::to_string(count)}), false);
  co_return true;
}

}  // namespace app
