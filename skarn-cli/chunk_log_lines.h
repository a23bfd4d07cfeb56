#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "skarn-lib/common/log.h"

namespace skarn::cli {

// Lines logged while a list is worked through in chunks on several threads,
// held per chunk and written when all are done, in list order: the log
// reads as it would had the list been worked through in order. The console
// is off meanwhile; a line from a thread outside the chunks is written after
// theirs.
class ChunkLogLines {
 public:
  explicit ChunkLogLines(size_t chunks) : sink_(std::make_shared<Sink>(chunks)) {
    log::set_console(false);
    log::add_sink(sink_);
  }
  ~ChunkLogLines() { release(); }
  ChunkLogLines(const ChunkLogLines&) = delete;
  ChunkLogLines& operator=(const ChunkLogLines&) = delete;

  // Held while the calling thread works on chunk `chunk`.
  class Scope {
   public:
    Scope(ChunkLogLines& lines, size_t chunk) { current() = &lines.sink_->chunks[chunk]; }
    ~Scope() { current() = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Writes the held lines, chunk by chunk, and turns the console back on.
  void release() {
    if (!sink_) return;
    log::remove_sink(sink_);
    log::set_console(true);
    for (const auto& chunk : sink_->chunks) {
      for (const auto& line : chunk) log::write(line.level, line.target, line.message);
    }
    for (const auto& line : sink_->others) log::write(line.level, line.target, line.message);
    sink_.reset();
  }

 private:
  using Lines = std::vector<log::CapturedLine>;

  static Lines*& current() {
    thread_local Lines* lines = nullptr;
    return lines;
  }

  struct Sink : log::Sink {
    explicit Sink(size_t n) : chunks(n) {}
    void write(const log::Record& r) override {
      log::CapturedLine line{r.level, std::string(r.target), std::string(r.message)};
      if (Lines* mine = current()) {
        mine->push_back(std::move(line));
        return;
      }
      std::lock_guard lock(mutex);
      others.push_back(std::move(line));
    }
    std::vector<Lines> chunks;
    std::mutex mutex;
    Lines others;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace skarn::cli
