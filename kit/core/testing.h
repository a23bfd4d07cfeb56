#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kit/core/app_group.h"
#include "kit/core/app_log.h"

namespace kit::testing {

// A fresh directory under the system's temporary folder, removed with the
// object; never the user's home.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kit-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary application-group root.
struct TempRoot {
  TempDir dir;
  AppGroupRoot root = AppGroupRoot::open(dir.path() / "group").value();
};

// Captures the framework's log records while alive.
class CapturedLog {
 public:
  CapturedLog() {
    previous_ = AppLog::set_sink([this](const LogRecord& r) { records.push_back(r); });
  }
  ~CapturedLog() { AppLog::set_sink(std::move(previous_)); }
  bool contains(std::string_view text) const {
    for (const auto& r : records)
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<LogRecord> records;

 private:
  LogSink previous_;
};

}  // namespace kit::testing
