#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/stores/profile_catalog_store.h"

namespace kit {

struct ProfileFileImportOutcome {
  ProfileCatalog catalog;
  // The certificate-authority files the profile names ("ca: file.pem") that
  // could not be read, as written in the profile, in profile order.
  std::vector<std::string> unreadableCAFiles;
};

// Brings one profile file into the library: its size is checked before it
// is read, the text is checked like every profile, and the profile is named
// after the file (without its extension). A CA file the profile names is
// looked for beside the profile file; one that cannot be read does not
// stop the import, it is reported. `cancelled` is asked between the steps;
// true stops with "importCancelled".
// Errors: "profileTooLarge", "profileFileUnreadable" and the store's and
// validator's own.
struct ProfileFileImporter {
  static Result<ProfileFileImportOutcome> importProfile(const std::filesystem::path& file, ProfileCatalogStore& store,
                                                        bool makeActive, Date importedAt,
                                                        const std::function<bool()>& cancelled = {});
  // The CA file names a profile text refers to, in order.
  static std::vector<std::string> caFileReferences(std::string_view yaml);
};

}  // namespace kit
