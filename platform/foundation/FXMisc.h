// Small helpers of the foundation library that fit no class of their own.
#pragma once

class FXMisc {
 public:
  // Debug hook of a job: while the hook file "/tmp/<hookName>" exists, the caller waits, so that
  // a support engineer can hold a process at a chosen point. The file counts only when it is a
  // regular file owned by root and not writable by others (anyone may create files in /tmp).
  // Polls once a second on KyClock::instance() for at most `timeoutSeconds` (0 or less: 600 s).
  // `jobId` names the job in the log. Returns true when the caller waited for a hook. Any thread.
  static bool WaitForHookFile(const char* hookName, unsigned int jobId, int timeoutSeconds);
};
