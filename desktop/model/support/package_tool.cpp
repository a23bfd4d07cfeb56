/*
 * Runs an external program without blocking and reports its end through one callback. A command
 * that resolves to no program is answered inside the call; otherwise two signal handlers share the
 * callback, and the first to take it leaves it empty for the other. The calling thread needs a
 * running event loop.
 */
#include "desktop/model/support/package_tool.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <memory>

namespace app {
namespace {

// Trimming first drops the final newline: "one\ntwo\n" gives "two", and blank output gives "".
std::string last_line(const QByteArray& output) {
  const QList<QByteArray> lines = output.trimmed().split('\n');
  return lines.isEmpty() ? std::string() : lines.last().trimmed().toStdString();
}

}  // namespace

void run_package_tool(const std::vector<std::string>& command, std::function<void(PackageToolResult)> done) {
  PackageToolResult result;
  result.program = command.empty() ? std::string() : command.front();
  const QString program = QString::fromStdString(result.program);
  // A name with a slash is taken as a path unchecked; a bad one surfaces as FailedToStart.
  const QString found = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
  if (program.isEmpty() || found.isEmpty()) {
    result.kind = PackageToolResult::Kind::failedToStart;
    result.reason = result.program + " is not installed";
    done(std::move(result));
    return;
  }
  QStringList arguments;
  for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(command[i]);
  auto* process = new QProcess();
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setStandardInputFile(QProcess::nullDevice());
  // Shared, so that emptying it in one handler is seen by the other.
  auto answer = std::make_shared<std::function<void(PackageToolResult)>>(std::move(done));
  auto base = std::make_shared<PackageToolResult>(std::move(result));
  QObject::connect(process, &QProcess::errorOccurred, process, [process, answer, base](QProcess::ProcessError error) {
    // A crash also raises finished, which reports it; only a failed start has no finished signal.
    if (error != QProcess::FailedToStart || !*answer) return;
    PackageToolResult failed = *base;
    failed.kind = PackageToolResult::Kind::failedToStart;
    failed.reason = base->program + ": " + process->errorString().toStdString();
    std::exchange(*answer, nullptr)(std::move(failed));
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::finished, process, [process, answer, base](int code, QProcess::ExitStatus status) {
    if (!*answer) return;
    PackageToolResult ended = *base;
    ended.kind = PackageToolResult::Kind::exited;
    ended.exitStatus = status == QProcess::CrashExit ? -1 : code;
    ended.reason = last_line(process->readAllStandardError());
    std::exchange(*answer, nullptr)(std::move(ended));
    process->deleteLater();
  });
  // Started last, with both handlers already connected.
  process->start(found, arguments);
}

}  // namespace app
