#include "jobs/KyJobFaults.h"

#include <map>
#include <mutex>

namespace {

struct Faults {
  std::mutex lock;                    // guards counts
  std::map<std::string, int> counts;  // remaining failures per call, -1 for always
};

Faults& faults() {
  static Faults* f = new Faults();  // never destroyed: job clients may run at exit
  return *f;
}

}  // namespace

void KyJobFaults::fail(const std::string& call, int count) {
  Faults& f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  if (count == 0) {
    f.counts.erase(call);
  } else {
    f.counts[call] = count;
  }
}

void KyJobFaults::clear() {
  Faults& f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  f.counts.clear();
}

bool KyJobFaults::shouldFail(const std::string& call) {
  Faults& f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  auto it = f.counts.find(call);
  if (it == f.counts.end()) return false;
  if (it->second > 0 && --it->second == 0) f.counts.erase(it);
  return true;
}
