/*
 * Holds a process-wide table of the calls that are to fail, which job clients query by name
 * through shouldFail.
 */
#include "jobs/KyJobFaults.h"

#include <map>
#include <mutex>

#include "foundation/KyThreadAnnotations.h"

namespace {

struct Faults {
  KyAnnotatedMutex lock;                               // guards counts
  std::map<std::string, int> counts GUARDED_BY(lock);  // remaining failures per call, -1 for always
};

Faults& faults() {
  static Faults* f = new Faults();  // never destroyed: job clients may run at exit
  return *f;
}

}  // namespace

void KyJobFaults::fail(const std::string& call, int count) {
  Faults& f = faults();
  KyMutexHold guard(f.lock);
  if (count == 0) {
    f.counts.erase(call);
  } else {
    f.counts[call] = count;
  }
}

void KyJobFaults::clear() {
  Faults& f = faults();
  KyMutexHold guard(f.lock);
  f.counts.clear();
}

bool KyJobFaults::shouldFail(const std::string& call) {
  Faults& f = faults();
  KyMutexHold guard(f.lock);
  auto it = f.counts.find(call);
  if (it == f.counts.end()) return false;
  // A positive count drops by one per call and its entry goes at zero: with 2, two calls fail and
  // the third passes. A negative count is not lowered, so it lasts until removed.
  if (it->second > 0 && --it->second == 0) f.counts.erase(it);
  return true;
}
