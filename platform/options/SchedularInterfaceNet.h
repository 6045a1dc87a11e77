// Task options of a job by category and number, read from the job file (KyJobFile, keys
// "T<category>.<number>"). Calls answer 1 when the option was read (value set) and 0 when it is
// missing or malformed (value untouched). Any thread.
#ifndef KY_PLATFORM_OPTIONS_SCHEDULARINTERFACENET_H
#define KY_PLATFORM_OPTIONS_SCHEDULARINTERFACENET_H

#include <cstddef>
#include <string>

// Categories of task options.
enum kyTaskOptions { KY_TASKOPTION_GUI = 5, KY_TASKOPTION_RESTORE = 7 };

class SchedularInterfaceNet {
 public:
  SchedularInterfaceNet() = default;
  virtual ~SchedularInterfaceNet() = default;

  int GetTaskOptionBoolean(long long jobId, int category, bool& value, int number);
  int GetTaskOptionInt(long long jobId, int category, long long& value, int number);
  int GetTaskOptionString(long long jobId, int category, std::string& value, int number);
  // The buffer form copies at most size-1 bytes and terminates; a longer value is a failure
  // (0), so that a cut path is never used.
  int GetTaskOptionString(long long jobId, int category, char* buffer, std::size_t size,
                          int number);
};

#endif  // KY_PLATFORM_OPTIONS_SCHEDULARINTERFACENET_H
