/*
 * Turns an event id, the calling thread's collected arguments and a job id into one journal record
 * and one log line. The severity methods differ only in the word they pass to raise(), which does
 * the work. Arguments must be added by the same thread beforehand, since raising empties its list.
 */
#include "events/EvEvent.h"

#include <cstring>

#include "events/EvMessageCatalogue.h"
#include "events/KyJournal.h"

void EvEvent::setJobId(unsigned long long jobId) {
  m_jobId = jobId;
  setDebugJobId(jobId);
}

int EvEvent::raise(const char* severity, unsigned int id, unsigned long long jobId, int flags) {
  KyJournalRecord record;
  record.journal = KY_JOURNAL_EVENTS;
  record.call = "event";
  record.jobId = jobId != 0 ? jobId : m_jobId;
  record.id = id;
  record.severity = severity;
  record.args = takeArguments();
  if (flags != 0) record.numbers.emplace_back("flags", flags);
  const std::string text = EvMessageCatalogue::render(id, record.args);
  record.texts.emplace_back("text", text);
  KY_LOG(1, record.jobId, "%s event 0x%08X: %s", severity, id, text.c_str());
  return KyJournal::append(record) ? 0 : -1;
}

int EvEvent::CriticalEvent(unsigned int id, unsigned long long jobId, int flags) {
  return raise("critical", id, jobId, flags);
}

int EvEvent::MajorEvent(unsigned int id, unsigned long long jobId, int flags) {
  return raise("major", id, jobId, flags);
}

int EvEvent::MinorEvent(unsigned int id, unsigned long long jobId, int flags) {
  return raise("minor", id, jobId, flags);
}

int EvEvent::evPrintf(unsigned int id, char* buffer, std::size_t size, int /*argument*/) {
  // Rendered without arguments, so placeholders such as %1 stay in the text.
  const std::string text = EvMessageCatalogue::render(id, {});
  // The size test also keeps size - 1 from wrapping at 0; with size 1 only the terminator is
  // written.
  if (buffer != nullptr && size > 0) {
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return EvMessageCatalogue::find(id) != nullptr ? 0 : 1;
}
