/*
 * Tallies events by adding to one snapshot struct under a mutex, so calls may come from several
 * threads at once. Reading copies the whole struct under the same lock, so its counts all belong
 * to one moment.
 */
#include "kit/policies/provider_diagnostic_accumulator.h"

namespace kit {

ProviderDiagnosticAccumulator::ProviderDiagnosticAccumulator(Date startedAt, std::string engineMode) {
  // A time before 1970 becomes 0, since casting a negative value to unsigned would give a huge
  // one.
  counters_.startedAtUnixMilliseconds = static_cast<std::uint64_t>(unix_ms(startedAt) < 0 ? 0 : unix_ms(startedAt));
  counters_.engineMode = std::move(engineMode);
}

void ProviderDiagnosticAccumulator::recordServed() {
  std::lock_guard lock(mutex_);
  ++counters_.messagesServed;
}

void ProviderDiagnosticAccumulator::record(ProxySelectionProviderFailure failure) {
  std::lock_guard lock(mutex_);
  auto index = static_cast<std::size_t>(failure);
  // The enum value is the array index; a value past the table is dropped without being counted.
  if (index < counters_.failuresByCode.size()) ++counters_.failuresByCode[index];
}

void ProviderDiagnosticAccumulator::record(Counter counter) {
  std::lock_guard lock(mutex_);
  switch (counter) {
    case Counter::responseEncoding: ++counters_.responseEncodingFailures; break;
    case Counter::reloadFailure: ++counters_.reloadFailures; break;
    case Counter::coreStartFailure: ++counters_.coreStartFailures; break;
    case Counter::networkSettingsFailure: ++counters_.networkSettingsFailures; break;
    case Counter::networkRecovery: ++counters_.networkRecoveries; break;
  }
}

ProviderDiagnosticSnapshot ProviderDiagnosticAccumulator::snapshot() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

}  // namespace kit
