#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "skarn-lib/app/geodata/mmdb.h"

namespace skarn::mmdb {

// The country database as the DNS resolver holds it: the start-up builds
// the resolver before it opens (or downloads) the database, and fills the
// cell once it has. Until then, and for good when the profile names none,
// it is empty and a lookup knows no country.
class MmdbCell {
 public:
  // A cell that holds `database` from the start (tests, callers that
  // already have it).
  static std::shared_ptr<MmdbCell> holding(MmdbLookup database) {
    auto cell = std::make_shared<MmdbCell>();
    cell->set(std::move(database));
    return cell;
  }

  // Fills the cell; false, and the first database kept, when it was set.
  bool set(MmdbLookup database) {
    std::lock_guard lock(mutex_);
    if (set_) return false;
    database_ = std::move(database);
    set_ = true;
    return true;
  }

  MmdbLookup get() const {
    std::lock_guard lock(mutex_);
    return database_;
  }

 private:
  mutable std::mutex mutex_;
  MmdbLookup database_;
  bool set_ = false;
};

using MmdbCellPtr = std::shared_ptr<MmdbCell>;

}  // namespace skarn::mmdb
