/*
 * Imports one profile file into the catalog store and reports which CA files named in its text
 * cannot be read. Size, reading, validation and the CA check come first and the store is changed
 * last, so a refusal or a cancel leaves the library as it was. The CA names are found by scanning
 * lines, not by parsing YAML.
 */
#include "kit/subscriptions/profile_file_importer.h"

#include <fstream>
#include <system_error>

#include "kit/core/text.h"
#include "kit/subscriptions/profile_import_validator.h"

namespace kit {
namespace {

Error import_cancelled() { return make_error("importCancelled", "The import was cancelled."); }

std::string unquoted(std::string_view value) {
  value = trim_whitespace(value);
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

std::vector<std::string> ProfileFileImporter::caFileReferences(std::string_view yaml) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < yaml.size()) {
    std::size_t end = yaml.find('\n', start);
    if (end == std::string_view::npos) end = yaml.size();
    std::string_view line = trim_whitespace(yaml.substr(start, end - start));
    start = end + 1;
    // The key may be the first one of a list item, so "- ca: a.pem" is read like "ca: a.pem".
    if (line.rfind("- ", 0) == 0) line = trim_whitespace(line.substr(2));
    if (line.rfind("ca:", 0) != 0) continue;
    std::string value = unquoted(line.substr(3));
    // Quotes are stripped again after the cut: in "a.pem" # main the closing quote is not the last
    // character until the comment is gone.
    if (auto hash = value.find(" #"); hash != std::string::npos) value = unquoted(value.substr(0, hash));
    // A value starting with dashes is the certificate text itself, not a file name.
    if (!value.empty() && value.rfind("-----", 0) != 0) out.push_back(std::move(value));
  }
  return out;
}

Result<ProfileFileImportOutcome> ProfileFileImporter::importProfile(const std::filesystem::path& file,
                                                                    ProfileCatalogStore& store, bool makeActive,
                                                                    Date importedAt,
                                                                    const std::function<bool()>& cancelled) {
  const auto stop = [&] { return cancelled && cancelled(); };
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A failed size query is not an error yet; opening the file decides that.
  if (!ec && size > ProfileImportValidator::kMaximumBytes)
    return make_error("profileTooLarge", "The profile is too large (" + std::to_string(size) + " bytes).");
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("profileFileUnreadable", "The profile file could not be read.");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Measured again, since the size may have been unknown or the file may have grown.
  if (text.size() > ProfileImportValidator::kMaximumBytes)
    return make_error("profileTooLarge", "The profile is too large (" + std::to_string(text.size()) + " bytes).");
  if (stop()) return import_cancelled();
  KIT_TRY_VOID(ProfileImportValidator::validate(to_bytes(text), false, cancelled));
  // The last point where a cancel counts; after it the import runs to its end.
  if (stop()) return import_cancelled();

  ProfileFileImportOutcome outcome;
  for (const auto& name : caFileReferences(text)) {
    std::filesystem::path path(name);
    // A relative name is resolved against the profile's folder, not the working directory.
    if (path.is_relative()) path = file.parent_path() / path;
    std::ifstream ca(path, std::ios::binary);
    // An empty file opens without trouble, so the peek is what gets it reported.
    if (!ca || ca.peek() == std::ifstream::traits_type::eof()) outcome.unreadableCAFiles.push_back(name);
  }
  std::string suggested(trim_whitespace(file.stem().string()));
  if (suggested.empty()) suggested = "Imported profile";
  KIT_TRY(outcome.catalog, store.addValidated(text, suggested, importedAt, std::nullopt, makeActive));
  return outcome;
}

}  // namespace kit
