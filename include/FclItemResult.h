// The result of the item in progress: one code, set under one rule by everything that takes part
// in the item (the session's handlers, the objects factory, the restore objects), read at the
// item's end to give its results line.
//
// The rule, in order of gravity (a code is recorded only when it is graver than the one held, so
// of two codes of the same gravity the first stays):
//   0  success (0): never recorded; an item is a success only when nothing else was recorded by
//      its end;
//   1  nothing to record (99998, 99999): the restore object records the item itself;
//   2  not restored: every other code, a skip or a failure. The first cause stays: the failed
//      open that follows a refused access, or the general failure a caller adds when a step
//      failed, never hides the reason the item first met;
//   3  ends the job: a full destination (0x17000046) and a failed allocation (0x1700000B), which
//      stop the restore whatever the item met before.
// Only begin() clears it: at the start of an item, or of one further name of it (the names of a
// phony hard-link file each get a result of their own).
//
// Threads: the item's own thread (the reader thread); the process thread reads it for progress.
#ifndef KY_INCLUDE_FCLITEMRESULT_H
#define KY_INCLUDE_FCLITEMRESULT_H

#include <atomic>

class FclItemResult {
 public:
  // Gravity of a code under the rule above.
  static int gravity(unsigned long code) {
    if (code == 0) return 0;
    if (code == 99998 || code == 99999) return 1;
    if (code == 0x17000046 || code == 0x1700000B) return 3;
    return 2;
  }

  // A new item (or a further name of it) starts with no code.
  void begin() { m_code.store(0, std::memory_order_relaxed); }
  // Records `code` when it is graver than the code held; 0 records nothing.
  void record(unsigned long code) {
    if (gravity(code) > gravity(m_code.load(std::memory_order_relaxed))) {
      m_code.store(code, std::memory_order_relaxed);
    }
  }
  // The code held: 0 while the item has met nothing.
  unsigned long code() const { return m_code.load(std::memory_order_relaxed); }
  // Whether what is held means the item is not restored (gravity 2 or 3).
  bool failed() const { return gravity(code()) >= 2; }

 private:
  std::atomic<unsigned long> m_code{0};  // the item's code so far (written by its thread only)
};

#endif  // KY_INCLUDE_FCLITEMRESULT_H
