// FsRestoreJobOptions: the factory's option reads through the job services.
#include "FsRestoreJobOptions.h"

#include "FclRestoreCodes.h"
#include "options/EvTask.h"
#include "options/SchedularInterfaceNet.h"

namespace FsRestoreJobOptions {

// Passes on the client's own result, where 1 means read. The job option calls below use 0 for
// success, so the two results must not be tested alike.
int taskOptionBoolean(long long jobId, int category, bool& value, int number) {
  SchedularInterfaceNet scheduler;
  return scheduler.GetTaskOptionBoolean(jobId, category, value, number);
}

// Differs from jobOptionBool in giving the task its fifth argument explicitly.
int overwriteFilesOption(long long jobId, bool& value) {
  EvRstTask task(jobId, 0, nullptr, false, false);
  return task.getOptionBool(kJobOptionOverwriteFiles, value);
}

int jobOptionBool(long long jobId, unsigned int id, bool& value) {
  EvRstTask task(jobId, 0, nullptr, false);
  return task.getOptionBool(id, value);
}

int jobOptionInt(long long jobId, unsigned int id, int& value) {
  EvRstTask task(jobId, 0, nullptr, false);
  return task.getOptionInt(id, value);
}

// Returns 0 whatever getAppTypeId answers, so the caller has to judge by the value in appType.
int appTypeId(long long jobId, unsigned long& appType) {
  EvRstTask task(jobId, 0, nullptr, false);
  appType = task.getAppTypeId();
  return 0;
}

}  // namespace FsRestoreJobOptions
