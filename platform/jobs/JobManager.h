// Process-wide set-up of the job manager's records.
#ifndef KY_PLATFORM_JOBS_JOBMANAGER_H
#define KY_PLATFORM_JOBS_JOBMANAGER_H

namespace JobManager {

// Registers the job-manager record types before records are built. Idempotent; returns 1.
int RegisterSubsystem();
// Whether RegisterSubsystem ran in this process.
bool IsSubsystemRegistered();

}  // namespace JobManager

#endif  // KY_PLATFORM_JOBS_JOBMANAGER_H
