// FsRestoreJobOptions: the job and task option reads of the objects factory, in one place.
//
// Each call builds the job-services client it needs for the one read (a SchedularInterfaceNet for
// task options, an EvRstTask for the job) and answers as that client does.
#ifndef KY_CLRESTORE_FSRESTOREJOBOPTIONS_H
#define KY_CLRESTORE_FSRESTOREJOBOPTIONS_H

namespace FsRestoreJobOptions {

// SchedularInterfaceNet::GetTaskOptionBoolean(jobId, category, value, number): its result (1 when
// the option was read); `value` is written only by a successful read.
int taskOptionBoolean(long long jobId, int category, bool& value, int number);

// Job option 0x67D7F74F ("overwriteFiles") through EvRstTask(jobId, 0, null, false, false):
// 0 on success with `value` set; non-zero leaves `value` alone.
int overwriteFilesOption(long long jobId, bool& value);

// A bool or int job option by id through EvRstTask(jobId, 0, null, false): 0 on success.
int jobOptionBool(long long jobId, unsigned int id, bool& value);
int jobOptionInt(long long jobId, unsigned int id, int& value);

// The job's application type (EvRstTask::getAppTypeId): 0 on success.
int appTypeId(long long jobId, unsigned long& appType);

}  // namespace FsRestoreJobOptions

#endif  // KY_CLRESTORE_FSRESTOREJOBOPTIONS_H
