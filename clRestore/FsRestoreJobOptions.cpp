// FsRestoreJobOptions: until the job-services group offers the readers, every query answers
// "could not be read", which leaves each flag of the factory at its documented fallback.
#include "FsRestoreJobOptions.h"

namespace FsRestoreJobOptions {

int taskOptionBoolean(long long, int, bool&, int) { return 0; }

int overwriteFilesOption(long long, bool&) { return -1; }

int jobOptionBool(long long, unsigned int, bool&) { return -1; }

int jobOptionInt(long long, unsigned int, int&) { return -1; }

int appTypeId(long long, unsigned long&) { return -1; }

}  // namespace FsRestoreJobOptions
