/*
 * Reads task options by building the key from category and number, fetching the last value from
 * the job file and parsing it; success is 1 here, the reverse of the EvTask getters, where it is
 * 0.
 */
#include "options/SchedularInterfaceNet.h"

#include <cstdint>
#include <cstring>

#include "options/KyJobFile.h"
#include "options/KyNumberText.h"

namespace {

bool read(long long jobId, int category, int number, std::string& out) {
  return KyJobFile::get(static_cast<unsigned long long>(jobId),
                        KyJobFile::taskOptionKey(category, number), out);
}

}  // namespace

int SchedularInterfaceNet::GetTaskOptionBoolean(long long jobId, int category, bool& value,
                                                int number) {
  std::string text;
  bool v = false;
  // A missing option and a malformed one give the same 0, so the caller cannot tell them apart.
  if (!read(jobId, category, number, text) || kyParseBool(text, v) != KyNumberError::kNone)
    return 0;
  value = v;
  return 1;
}

int SchedularInterfaceNet::GetTaskOptionInt(long long jobId, int category, long long& value,
                                            int number) {
  std::string text;
  std::int64_t v = 0;
  if (!read(jobId, category, number, text) || kyParseInt64(text, v) != KyNumberError::kNone)
    return 0;
  value = v;
  return 1;
}

int SchedularInterfaceNet::GetTaskOptionString(long long jobId, int category, std::string& value,
                                               int number) {
  std::string text;
  if (!read(jobId, category, number, text)) return 0;
  value = text;
  return 1;
}

int SchedularInterfaceNet::GetTaskOptionString(long long jobId, int category, char* buffer,
                                               std::size_t size, int number) {
  std::string text;
  // The terminator needs one byte, so a text of 4 characters fits a buffer of 5 but fails with 4.
  // A null or zero-sized buffer fails before the job file is read.
  if (buffer == nullptr || size == 0 || !read(jobId, category, number, text) ||
      text.size() >= size) {
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}
