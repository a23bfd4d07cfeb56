/*
 * Turns a list of entries into archive bytes through libarchive, as a zip or as a gzip-compressed
 * tar. Both public functions run the same build, which writes header and data for one entry after
 * another while a callback collects the output in a vector. Names and link targets are passed on
 * as given, so a test can ask for paths that climb upwards.
 */
#include "skarn-lib/common/download/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace skarn::dashboard::testing {
namespace {

// client is the vector handed to archive_write_open. Returning the full size tells libarchive that
// the whole block was taken.
la_ssize_t append(archive*, void* client, const void* data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(client);
  auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return static_cast<la_ssize_t>(size);
}

std::vector<uint8_t> build(const std::vector<ArchiveEntry>& entries, bool zip) {
  std::vector<uint8_t> out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // Keeps the last block from being padded out to the full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs to the header, so it has to be set before archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the archive's trailer and flushes what is still buffered through append, so out
  // is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::vector<uint8_t> build_zip(const std::vector<ArchiveEntry>& entries) { return build(entries, true); }
std::vector<uint8_t> build_tar_gz(const std::vector<ArchiveEntry>& entries) { return build(entries, false); }

}  // namespace skarn::dashboard::testing
