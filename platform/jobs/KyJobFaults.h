// Failure injection for the job clients, for tests of the callers' failure paths.
//
// A fault makes the named call fail (answer 0, journal nothing) for its next `count` calls, or
// for every call with count -1. Names are the calls as written in the code:
// "KYRstJobClient::init", "KYBkpJobClient::init", "KYJobCtrlClient::Init2",
// "KYJobCtrlClient::finishedWorkWithoutExit", "KYJobClient::setPendingCause",
// "KYJobClient::setPendingCauseAndEvent", "KYJobClient::addJobProgress",
// "KYJobClient::updateJobProgress", "KYJobClient::getXmlBlob", "KYJobClient::setXmlBlob",
// "KYRstJobClient::complete", "KYRstJobClient::updateInfo". Thread-safe.
#ifndef KY_PLATFORM_JOBS_KYJOBFAULTS_H
#define KY_PLATFORM_JOBS_KYJOBFAULTS_H

#include <string>

class KyJobFaults {
 public:
  // Makes the next `count` calls of `call` fail (-1: all of them until cleared).
  static void fail(const std::string& call, int count = -1);
  // Removes every fault.
  static void clear();
  // Consumes one fault of `call`: true when this call must fail.
  static bool shouldFail(const std::string& call);
};

#endif  // KY_PLATFORM_JOBS_KYJOBFAULTS_H
