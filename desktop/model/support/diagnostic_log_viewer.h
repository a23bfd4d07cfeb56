#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/runtime/task.h"
#include "kit/codecs/diagnostic_log.h"
#include "kit/values/routing_mode.h"

namespace app {

class TunnelManager;

// The application's and the connected provider's recent log as one list,
// oldest first: the application's lines tagged "app", the provider's
// tagged `providerTag`; text that is not a log line is dropped.
std::vector<kit::DiagnosticLogLine> merge_recent_log(std::string_view appText,
                                                     const std::optional<std::string>& providerText,
                                                     std::string_view providerTag);

// The newest 256 KiB of the application's log and, while connected, of
// the provider's (asked over the provider channel; a failed request gives
// the application's lines alone), merged.
Task<std::vector<kit::DiagnosticLogLine>> fetch_recent_log(TunnelManager& tunnel);

// The log viewer's state: the loaded lines, the source, errors-only and
// search filters, the recording level, and what is shown and copied (the
// newest 2,000 of the filtered lines). Filters apply at once; lines are
// loaded only by refresh().
class DiagnosticLogViewerModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  Q_PROPERTY(int process READ processIndex WRITE setProcessIndex NOTIFY changed)
  Q_PROPERTY(bool showsErrorsOnly READ showsErrorsOnly WRITE setShowsErrorsOnly NOTIFY changed)
  Q_PROPERTY(int level READ levelIndex NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  Q_PROPERTY(QString countText READ countText NOTIFY changed)
  Q_PROPERTY(QString emptyStateDescription READ emptyStateDescription NOTIFY changed)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)
  // The visible rows for the view: id, time, source, text, isError.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool hasLines READ hasLines NOTIFY changed)

 public:
  static constexpr std::size_t kVisibleLimit = 2000;
  enum class ProcessFilter { all, app, networkExtension };

  struct Inputs {
    std::function<Task<std::vector<kit::DiagnosticLogLine>>()> fetch;
    // Stores the level and forwards it to a connected provider.
    std::function<void(kit::DiagnosticLogLevel)> setLevel;
    // The stored level, none when the store cannot be read.
    std::function<std::optional<kit::DiagnosticLogLevel>()> storedLevel;
    // Puts the copied text on the clipboard.
    std::function<void(const QString&)> copy;
  };

  explicit DiagnosticLogViewerModel(Inputs inputs, QObject* parent = nullptr);

  // Reads the stored level, then loads.
  Task<void> loadLevelAndRefresh();
  Task<void> refresh();
  Q_INVOKABLE void chooseLevel(int level);
  // The sheet opens: default filters, the stored level, a fresh load.
  Q_INVOKABLE void open();
  Q_INVOKABLE void reload();
  // Copies the visible lines, one "<process>: <raw text>" per line.
  Q_INVOKABLE void copyVisibleLines();

  const std::vector<kit::DiagnosticLogLine>& lines() const { return lines_; }
  std::vector<kit::DiagnosticLogLine> filteredLines() const;
  static std::vector<kit::DiagnosticLogLine> visibleLines(std::vector<kit::DiagnosticLogLine> filtered);
  static QString countText(std::size_t filtered);
  QString copyText() const;

  QString searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  ProcessFilter process() const { return process_; }
  void setProcess(ProcessFilter filter);
  int processIndex() const { return static_cast<int>(process_); }
  void setProcessIndex(int index) { setProcess(static_cast<ProcessFilter>(index)); }
  bool showsErrorsOnly() const { return errorsOnly_; }
  void setShowsErrorsOnly(bool on);
  kit::DiagnosticLogLevel level() const { return level_; }
  int levelIndex() const { return static_cast<int>(level_); }
  bool isLoading() const { return loading_; }
  QString countText() const { return countText(filteredLines().size()); }
  QString emptyStateDescription() const;
  bool canCopy() const { return !filteredLines().empty(); }
  QVariantList rows() const;
  bool hasLines() const { return !lines_.empty(); }

  // A row's time ("03:04:05.678" of a full time stamp) and source label.
  static QString timeText(const kit::DiagnosticLogLine& line);
  static QString sourceLabel(const kit::DiagnosticLogLine& line);

 signals:
  void changed();

 private:
  Inputs in_;
  std::vector<kit::DiagnosticLogLine> lines_;
  QString searchText_;
  ProcessFilter process_ = ProcessFilter::all;
  bool errorsOnly_ = false;
  kit::DiagnosticLogLevel level_ = kit::DiagnosticLogLevel::off;
  bool loading_ = false;
};

}  // namespace app
