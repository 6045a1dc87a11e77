/*
 * Turns a job option id or a named task value into a job-file key, fetches the text for the job in
 * m_jobId and parses it into the caller's type. Single-value getters go through read(), which
 * yields the last value of a repeated key; the list getter calls KyJobFile::getAll directly. The
 * object keeps no option values, so two calls can see different contents if the job file changes
 * between them.
 */
#include "options/EvTask.h"

#include <climits>
#include <cstdint>

#include "options/KyJobFile.h"
#include "options/KyNumberText.h"

int EvTask::read(const std::string& key, std::string& value) const {
  return KyJobFile::get(static_cast<unsigned long long>(m_jobId), key, value) ? 0
                                                                              : KY_TASK_ERR_MISSING;
}

int EvTask::getOptionString(unsigned int id, std::string& value, void* /*reserved*/) const {
  return read(KyJobFile::jobOptionKey(id), value);
}

int EvTask::getOptionString(unsigned int id, std::vector<std::string>& values,
                            void* /*reserved*/) const {
  return KyJobFile::getAll(static_cast<unsigned long long>(m_jobId), KyJobFile::jobOptionKey(id),
                           values)
             ? 0
             : KY_TASK_ERR_MISSING;
}

// The parse goes into a local, so value is assigned only after lookup and parse both succeed. Text
// "0x10" gives 16, while "2147483648" is one above the 32-bit maximum and returns
// KY_TASK_ERR_MALFORMED, the same code as for "abc" or an empty value.
int EvTask::getOptionInt(unsigned int id, int& value, void* /*reserved*/) const {
  std::string text;
  if (read(KyJobFile::jobOptionKey(id), text) != 0) return KY_TASK_ERR_MISSING;
  std::int32_t v = 0;
  if (kyParseInt32(text, v) != KyNumberError::kNone) return KY_TASK_ERR_MALFORMED;
  value = v;
  return 0;
}

int EvTask::getOptionInt64(unsigned int id, long long& value, void* /*reserved*/) const {
  std::string text;
  if (read(KyJobFile::jobOptionKey(id), text) != 0) return KY_TASK_ERR_MISSING;
  std::int64_t v = 0;
  if (kyParseInt64(text, v) != KyNumberError::kNone) return KY_TASK_ERR_MALFORMED;
  value = v;
  return 0;
}

int EvTask::getOptionBool(unsigned int id, bool& value, void* /*reserved*/) const {
  std::string text;
  if (read(KyJobFile::jobOptionKey(id), text) != 0) return KY_TASK_ERR_MISSING;
  bool v = false;
  if (kyParseBool(text, v) != KyNumberError::kNone) return KY_TASK_ERR_MALFORMED;
  value = v;
  return 0;
}

int EvTask::getXMLOptions(std::string& xml) const { return read("xmlOptions", xml); }

// Folds a missing key, malformed text and a stored 0 into the same answer, 0. A caller that must
// tell these apart needs a getter with a status, such as getToTime.
unsigned long long EvTask::number(const char* name) const {
  std::string text;
  std::uint64_t v = 0;
  if (read(name, text) != 0 || kyParseUInt64(text, v) != KyNumberError::kNone) return 0;
  return v;
}

unsigned long EvTask::getAppTypeId() const {
  return static_cast<unsigned long>(number("appTypeId"));
}

unsigned long EvTask::getSourceClientId() const {
  return static_cast<unsigned long>(number("sourceClientId"));
}

int EvTask::getToTime(long long& value) const {
  std::string text;
  if (read("toTime", text) != 0) return KY_TASK_ERR_MISSING;
  std::int64_t v = 0;
  if (kyParseInt64(text, v) != KyNumberError::kNone) return KY_TASK_ERR_MALFORMED;
  value = v;
  return 0;
}

int EvTask::getDestinationInstanceId(unsigned long long& value) const {
  std::string text;
  if (read("destinationInstanceId", text) != 0) return KY_TASK_ERR_MISSING;
  std::uint64_t v = 0;
  if (kyParseUInt64(text, v) != KyNumberError::kNone) return KY_TASK_ERR_MALFORMED;
  value = v;
  return 0;
}
