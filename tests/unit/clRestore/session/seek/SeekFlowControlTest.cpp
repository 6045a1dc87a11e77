// Flow control of seek forwarding: a marker after every marker interval, suspension of the
// process thread when the credit is used up, and a probe reply (read on the reader thread)
// that adds one interval and lets the process thread go on.
#include <string>
#include <vector>

#include "PipelineBuffer.h"
#include "SeekFixture.h"
#include "foundation/KyClock.h"

namespace {

class SeekFlowControlTest : public SeekFixture {
 protected:
  // Forwards one array of one entry directly, as the process thread would.
  static void forwardOne(FclRestore& s, uint64_t offset) {
    FSRSeekArchive entry;
    entry.offset = offset;
    FSRSeekArchiveArray array;
    array.count = 1;
    array.entries = &entry;
    ASSERT_TRUE(s.OnMsgSeekToOffset(&array));
  }

  // Hands a probe reply to its handler as the reader thread does.
  static void probeReply(FclRestore& s, uint64_t token, uint64_t flags) {
    unsigned char payload[PL_PROBE_REPLY_SIZE];
    EncodeProbeReply(token, flags, payload);
    std::vector<char> buffer(PL_BUFFER_HEADER_SIZE + sizeof payload);
    EncodePipelineBufferHeader(PL_FS_PROBE_REPLY, 0, payload, sizeof payload, buffer.data());
    std::memcpy(buffer.data() + PL_BUFFER_HEADER_SIZE, payload, sizeof payload);
    s.OnBufferPlFSProbeReply(buffer.data(), static_cast<int>(sizeof payload));
  }
};

// The counters as the setting leaves them, and where markers and the suspension fall.
struct IntervalCase {
  const char* name;
  const char* setting;  // "nSeekMarkerBatchSize", null for none
  int interval;
  int allowed;
};

class SeekIntervalTest : public SeekFlowControlTest,
                         public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(SeekIntervalTest, MarkersFollowEveryIntervalAndTheCreditSuspends) {
  const IntervalCase& c = GetParam();
  if (c.setting) env.setSetting("FileSystemAgent", "nSeekMarkerBatchSize", c.setting);
  FclRestore& s = makeSession();
  ASSERT_EQ(s.m_internal->GetSeekMarkerInterval(), c.interval);
  ASSERT_EQ(s.m_internal->GetSeeksAllowed(), c.allowed);

  for (int i = 1; i < c.allowed; ++i) forwardOne(s, static_cast<uint64_t>(i));
  EXPECT_EQ(s.m_internal->GetSuspendReasons(), 0);
  forwardOne(s, static_cast<uint64_t>(c.allowed));
  EXPECT_EQ(s.m_internal->GetSuspendReasons(), RESTORE_MSG_PROCESSOR_SUSPEND_REASON_FLAG);
  EXPECT_TRUE(
      LogCapture::contains("Suspending seek forwarding, seeks sent=" + std::to_string(c.allowed) +
                           ", seeks allowed=" + std::to_string(c.allowed)));

  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_MARKER, 30000, 2));
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 30000, c.allowed));
  // Each marker comes right after the array that completes its interval.
  std::vector<std::string> stream;
  {
    const std::string text = seekStream();
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::size_t to = text.find(' ', from);
      stream.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
      if (to == std::string::npos) break;
      from = to + 1;
    }
  }
  ASSERT_EQ(stream.size(), static_cast<std::size_t>(c.allowed + 2));
  EXPECT_EQ(stream[c.interval], "M" + std::to_string(c.interval));
  EXPECT_EQ(stream.back(), "M" + std::to_string(c.allowed));
  for (const FSRProbeRstHead& m : markers()) {
    EXPECT_EQ(m.flags, 1u);
    EXPECT_EQ(m.word2 + m.word3 + m.word4 + m.word5, 0u);
  }

  // A reply without the grant bit changes nothing; one with it adds one interval.
  probeReply(s, 1, 0);
  EXPECT_EQ(s.m_internal->GetSeeksAllowed(), c.allowed);
  probeReply(s, 2, PL_PROBE_REPLY_GRANT);
  EXPECT_EQ(s.m_internal->GetSeeksAllowed(), c.allowed + c.interval);
}

INSTANTIATE_TEST_SUITE_P(Settings, SeekIntervalTest,
                         ::testing::Values(IntervalCase{"defaults", nullptr, 4096, 8192},
                                           IntervalCase{"batchOf100", "100", 100, 200},
                                           IntervalCase{"batchOf1", "1", 1, 2}),
                         [](const ::testing::TestParamInfo<IntervalCase>& row) {
                           return std::string(row.param.name);
                         });

// Over the pump: once the credit is used up the process thread takes no control message, keeps
// the storage connection alive, and goes on when a probe reply adds an interval.
TEST_F(SeekFlowControlTest, UsedUpCreditHoldsControlMessagesUntilAProbeReply) {
  env.setSetting("FileSystemAgent", "nSeekMarkerBatchSize", "2");
  ManualClock clock;
  ScopedKyClock useClock(&clock);
  FclRestore& s = makeSession();
  // A short keep-alive interval shows the suspended passes keeping the connection alive.
  s.m_keepAliveInterval = 5;
  startPump();

  FSRSeekArchive entry;
  FSRSeekArchiveArray array;
  array.count = 1;
  array.entries = &entry;
  for (int i = 1; i <= 5; ++i) {
    entry.offset = static_cast<uint64_t>(i);
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, array));
  }

  // Four arrays go out, then the credit of four is used up.
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_MARKER, 10000, 2));
  ASSERT_TRUE(kyEventually([&] { return s.m_internal->GetSuspendReasons() != 0; }));
  // The fifth waits in the queue while the process thread passes through its idle loop (each
  // pass waits for credit on the manual clock: moving the clock on ends the passes, and ten of
  // them keep the storage connection alive).
  ASSERT_TRUE(kyEventually([&] { return s.m_queuedMsgs->count() == 1; }));
  ASSERT_TRUE(kyEventually([&] {
    clock.advance(1000);
    return storage->countOf(FSR_MSG_KEEPALIVE) > 0;
  }));
  EXPECT_EQ(storage->countOf(FSR_MSG_SEEK_TO_OFFSET), 4u);
  EXPECT_EQ(s.m_queuedMsgs->count(), 1);
  EXPECT_EQ(seekStream(), "S S M2 S S M4");

  // The reader thread's probe reply adds one interval: the fifth array goes out.
  probeReply(s, 2, PL_PROBE_REPLY_GRANT);
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000, 5));
  ASSERT_TRUE(kyEventually([&] { return s.m_internal->GetSuspendReasons() == 0; }));
  EXPECT_TRUE(LogCapture::contains("Resumign restore message processor"));
  EXPECT_EQ(s.m_internal->GetSeeksAllowed(), 6);

  // The sixth array uses up the credit again, after its marker.
  entry.offset = 6;
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, array));
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_MARKER, 10000, 3));
  ASSERT_TRUE(kyEventually([&] { return s.m_internal->GetSuspendReasons() != 0; }));
  EXPECT_EQ(seekStream(), "S S M2 S S M4 S S M6");
  std::vector<uint64_t> offsets;
  for (const auto& seeks : forwardedSeeks()) offsets.push_back(seeks.at(0).offset);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));

  stopPump([&] { clock.advance(1000); });
}

// A stop while the credit is used up: no probe reply will come, so the stop lifts the
// suspension, the queued seek arrays of every form are dropped, and the restore end that follows
// ends the pump.
TEST_F(SeekFlowControlTest, AStopLiftsTheSuspensionAndDropsQueuedSeeks) {
  env.setSetting("FileSystemAgent", "nSeekMarkerBatchSize", "2");
  ManualClock clock;
  ScopedKyClock useClock(&clock);
  FclRestore& s = makeSession();
  startPump();

  FSRSeekArchive entry;
  FSRSeekArchiveArray array;
  array.count = 1;
  array.entries = &entry;
  for (int i = 1; i <= 5; ++i) {
    entry.offset = static_cast<uint64_t>(i);
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, array));
  }
  FSRSeekArchive_10 entry10;
  entry10.offset = 6;
  entry10.path = const_cast<char*>("/six");
  FSRSeekArchiveArray_10 array10;
  array10.count = 1;
  array10.entries = &entry10;
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET_10, array10));
  ASSERT_TRUE(kyEventually([&] { return s.m_internal->GetSuspendReasons() != 0; }));
  ASSERT_TRUE(kyEventually([&] { return s.m_queuedMsgs->count() == 2; }));

  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_STOP));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_RESTORE_END));
  ASSERT_TRUE(kyEventually(
      [&] { return loop.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
      30000));
  loop.get();
  EXPECT_TRUE(LogCapture::contains("Stop received: lifting the seek flow-control suspension"));
  // The storage peer reads on its own thread: the last forwarded seeks may still be on the way.
  EXPECT_TRUE(kyEventually([&] { return storage->countOf(FSR_MSG_SEEK_TO_OFFSET) >= 4u; }));
  EXPECT_EQ(storage->countOf(FSR_MSG_SEEK_TO_OFFSET), 4u);
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 4);
}

}  // namespace
