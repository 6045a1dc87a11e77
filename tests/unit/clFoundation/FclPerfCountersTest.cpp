/*
 * Checks the performance counter layers from the forwarding front end down to the measuring
 * object. A recording subclass turns the operations that reach it into text lines, so the tests
 * compare whole call sequences, including which switches let a call through. The other tests use
 * the real counter on a manually advanced clock, the static job entry list, and the scope object
 * that ends a counter on destruction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FclPerfCounters.h"
#include "foundation/KyClock.h"
#include "jobs/KYJobPerfManager.h"

namespace {

// Records every operation that reaches the counter object.
class RecordingCounter : public PerfCounter {
 public:
  void Start(const char* tag, int index) override {
    calls.push_back(std::string("start ") + tag + " " + std::to_string(index));
  }
  void Stop(const char* tag, int index, uint64_t amount) override {
    calls.push_back(std::string("stop ") + tag + " " + std::to_string(index) + " " +
                    std::to_string(amount));
  }
  void Cancel(const char* tag, int index) override {
    calls.push_back(std::string("cancel ") + tag + " " + std::to_string(index));
  }
  void Reset(const char* tag, const char* text, int64_t value) override {
    calls.push_back(std::string("reset ") + tag + " [" + text + "] " + std::to_string(value));
  }
  // The two flags are left out of the text, so no expectation here covers them.
  void StopAll(const char* tag, const char* text, bool, bool, int64_t value) override {
    calls.push_back(std::string("stopall ") + tag + " [" + text + "] " + std::to_string(value));
  }
  void Report(const char* tag, const char* text, int64_t value) override {
    calls.push_back(std::string("report ") + tag + " [" + text + "] " + std::to_string(value));
  }
  // Unlike the other overrides this one also calls the base class, so the row is really registered
  // and its result returned.
  int AddPerfCounter(int index, const char* name, int baseType, bool flag) override {
    calls.push_back("add " + std::to_string(index) + " " + name + " " + std::to_string(baseType) +
                    " " + (flag ? "1" : "0"));
    return PerfCounter::AddPerfCounter(index, name, baseType, flag);
  }
  std::vector<std::string> calls;  // in arrival order
};

struct Row {
  std::string name;
  int kind;
  bool flag;
};

// One fixed sequence of the five operations, so cases differ only in the counter's switches. The
// null texts are expected to arrive as "For All The Files".
void runAllFive(FclPerfCounters& ops) {
  ops.StartPerfCounter("FclRestore::receiveRestoreMsgs", 0);
  ops.StopPerfCounter("FclRestore::receiveRestoreMsgs", 13, 128);
  ops.CancelPerfCounter("FclRestore::sendMsgToFIR", 3);
  ops.ResetPerfCounters("ITERRATION 1 in finalize ", nullptr, 10);
  ops.StopPerfCounters("FclRestore::finalize", nullptr, true, true, -1);
}

}  // namespace

// Both mode switches are on but SetEnabled is not called, which shows that they do not enable
// anything by themselves.
TEST(FclPerfCountersTest, DisabledCountersMakeNoCalls) {
  RecordingCounter counter;
  counter.SetPerItemMode(true);
  counter.SetReportAfterStop(true);
  FclPerfCounters ops(&counter);
  runAllFive(ops);
  EXPECT_TRUE(counter.calls.empty());
  FclPerfCounters none(nullptr);
  runAllFive(none);  // no counter object at all: nothing, no crash
}

// Per-item mode decides which closing call arrives: the reset when on, the stopall when off.
// Report-after-stop adds a report with value -1 after the stop, the cancel and the stopall, but
// not after the start. In the per-item case the tag's own trailing space gives the two spaces
// before the bracket.
TEST(FclPerfCountersTest, SwitchesDecideWhichCallsArrive) {
  struct Case {
    bool perItem;
    bool report;
    std::vector<std::string> expected;
  } cases[] = {
      {false,
       false,
       {"start FclRestore::receiveRestoreMsgs 0", "stop FclRestore::receiveRestoreMsgs 13 128",
        "cancel FclRestore::sendMsgToFIR 3",
        "stopall FclRestore::finalize [For All The Files] -1"}},
      {true,
       false,
       {"start FclRestore::receiveRestoreMsgs 0", "stop FclRestore::receiveRestoreMsgs 13 128",
        "cancel FclRestore::sendMsgToFIR 3",
        "reset ITERRATION 1 in finalize  [For All The Files] 10"}},
      {false,
       true,
       {"start FclRestore::receiveRestoreMsgs 0", "stop FclRestore::receiveRestoreMsgs 13 128",
        "report FclRestore::receiveRestoreMsgs [For All The Files] -1",
        "cancel FclRestore::sendMsgToFIR 3",
        "report FclRestore::sendMsgToFIR [For All The Files] -1",
        "stopall FclRestore::finalize [For All The Files] -1",
        "report FclRestore::finalize [For All The Files] -1"}},
  };
  for (const Case& c : cases) {
    RecordingCounter counter;
    counter.SetEnabled(true);
    counter.SetPerItemMode(c.perItem);
    counter.SetReportAfterStop(c.report);
    FclPerfCounters ops(&counter);
    runAllFive(ops);
    EXPECT_EQ(counter.calls, c.expected) << "perItem " << c.perItem << " report " << c.report;
  }
}

// The counter is not enabled here, yet both rows arrive, so registration does not depend on that
// switch. Each row's position becomes its index: the second gives "add 1 Read recvRestMsgs 1 1",
// that is index, name, kind and flag.
TEST(FclPerfCountersTest, RegistersRowsInIndexOrder) {
  RecordingCounter counter;
  FclPerfCounters ops(&counter);
  const std::vector<Row> rows = {{"recvRestMsgs", 0, false}, {"Read recvRestMsgs", 1, true}};
  ops.initPerfCounters(nullptr, rows);
  EXPECT_EQ(counter.calls,
            (std::vector<std::string>{"add 0 recvRestMsgs 0 0", "add 1 Read recvRestMsgs 1 1"}));
}

TEST(PerfCounterTest, MeasuresOnTheClockAndCountsBytes) {
  ManualClock clock(0);
  // Puts the manual clock in place before the first Start, so elapsed time comes only from
  // advance().
  ScopedKyClock use(&clock);
  PerfCounter counter;
  counter.AddPerfCounter(12, "DiskWrite", CTR_BASE_TIME_AND_SIZE, false);
  counter.Start("t", 12);
  // The only time that passes: the first start and stop give 250 ms, one count and 4096 bytes. The
  // cancelled start must add nothing to these.
  clock.advance(250);
  counter.Stop("t", 12, 4096);
  counter.Start("t", 12);
  counter.Cancel("t", 12);
  counter.Stop("t", 12, 0);  // no running start: no time, no count
  // Starting values that differ from the expected results, so a getter that wrote nothing would
  // fail the checks.
  double ms = -1;
  uint64_t count = 99, bytes = 99;
  counter.GetStatTime(12, &ms, &count);
  counter.GetStatSize(12, &bytes);
  EXPECT_EQ(ms, 250.0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 4096u);
  counter.GetStatTime(7, &ms, &count);  // unknown: untouched
  EXPECT_EQ(count, 1u);
  counter.Report("FclRestore::finalize", "For All The Files", -1);
  ASSERT_EQ(counter.Reports().size(), 1u);
  // Each counter is printed as name=time/count/bytes, here 250 ms, 1 and 4096.
  EXPECT_EQ(counter.Reports()[0],
            "FclRestore::finalize [For All The Files] -1: DiskWrite=250ms/1/4096B;");
}

TEST(KYJobPerfManagerTest, KeepsEveryEntry) {
  // The entries are reached through static calls and outlive a test, so they are emptied first for
  // the size check to hold.
  KYJobPerfManager::Clear();
  EXPECT_EQ(KYJobPerfManager::AddPerfCounter(nullptr, 202, 8001, 250, 4096, 1, nullptr), 0);
  const auto entries = KYJobPerfManager::Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, 202);
  EXPECT_EQ(entries[0].id, 8001);
  EXPECT_EQ(entries[0].size, 4096u);
  // A null text must be kept as an empty string.
  EXPECT_EQ(entries[0].text, "");
}

// A scope's counter ends exactly once: at its stop or cancel, or cancelled when the scope is left
// without either (an early return or an exception out of the timed step).
TEST(FclPerfScopeTest, EndsOnceAndCancelsWhenTheScopeIsLeftRunning) {
  RecordingCounter counter;
  counter.SetEnabled(true);
  FclPerfCounters ops(&counter);
  {
    // Each scope sits in its own block so that its destructor has run before the next one starts.
    // After stop(64), neither the second stop, the cancel nor the destructor may add a call.
    FclPerfScope stopped(ops, "tag", 4);
    stopped.stop(64);
    stopped.stop(1);
    stopped.cancel();
  }
  {
    FclPerfScope cancelled(ops, "tag", 5);
    cancelled.cancel();
  }
  try {
    FclPerfScope interrupted(ops, "tag", 6);
    // Unwinding destroys the running scope before the handler is entered, which must produce
    // "cancel tag 6".
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(counter.calls,
            (std::vector<std::string>{"start tag 4", "stop tag 4 64", "start tag 5", "cancel tag 5",
                                      "start tag 6", "cancel tag 6"}));
}
