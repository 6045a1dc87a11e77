/*
 * Checks how events raised through a sink are recorded, read back both from the in-memory journal
 * and from the journal file on disk. A test streams typed arguments into a sink, raises an event
 * by id and severity, then compares the resulting records and file lines. Raising consumes the
 * pending arguments, so they must be streamed before the call they belong to. Later tests cover
 * rendering message texts, a journal file that cannot be written, and several threads raising at
 * once, with a sink each or sharing one.
 */
#include <cstring>
#include <thread>

#include "KyTestEnv.h"
#include "events/EvEvent.h"
#include "events/EvMessageCatalogue.h"
#include "events/KyJournal.h"
#include "jobs/KYJobClient.h"

namespace {

class EvEventTest : public KyTestEnvTest {};

TEST_F(EvEventTest, EventsLandInBothJournalsWithTypedArguments) {
  EvEvent sink;
  sink.setJobId(4711);
  sink << 17 << static_cast<unsigned long>(0x180000FFUL) << "text arg";
  // The second parameter is a job id. Passing 0 falls back to the id set on the sink, so this
  // record carries 4711.
  EXPECT_EQ(0, sink.MajorEvent(0x1700000E, 0, 0));
  EXPECT_TRUE(sink.arguments().empty());  // the event took them
  sink << -2;
  EXPECT_EQ(0, sink.CriticalEvent(0x1700002A));
  // Nothing was streamed since the critical event, so the empty argument list checked below also
  // shows that -2 was consumed there.
  EXPECT_EQ(0, sink.MinorEvent(0x4600001F, 0, 0));

  const std::vector<KyJournalRecord> events = KyJournal::records(KY_JOURNAL_EVENTS);
  // This has to be an ASSERT, since the lines below index the vector and would read out of bounds
  // if an event were missing.
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("event", events[0].call);
  EXPECT_EQ(0x1700000Eu, events[0].id);
  EXPECT_EQ("major", events[0].severity);
  EXPECT_EQ(4711u, events[0].jobId);
  const std::vector<KyEventArgument> expected = {kyIntArgument(17), kyULongArgument(0x180000FFUL),
                                                 kyTextArgument("text arg")};
  EXPECT_EQ(expected, events[0].args);
  // The explicit length keeps the embedded zero bytes; without it the string would end after \x11.
  EXPECT_EQ(std::string("\x11\0\0\0", 4), events[0].args[0].data);  // 4 bytes little-endian
  EXPECT_EQ(std::string("\xFF\0\0\x18\0\0\0\0", 8), events[0].args[1].data);
  EXPECT_EQ("critical", events[1].severity);
  EXPECT_EQ(-2, events[1].args[0].asNumber());
  EXPECT_EQ("Could not start the pipeline reader thread, error [-2].", events[1].text("text"));
  EXPECT_EQ("minor", events[2].severity);
  EXPECT_TRUE(events[2].args.empty());

  const std::vector<std::string> lines = KyTestEnv::readLines(env.eventJournalPath());
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(events[0].line, lines[0]);
  // The id appears twice, in decimal and in hex: 385875982 is 0x1700000E.
  EXPECT_NE(std::string::npos, lines[0].find("\"call\":\"event\",\"jobId\":4711,\"id\":385875982,"
                                             "\"idHex\":\"0x1700000E\",\"severity\":\"major\""));
  EXPECT_NE(std::string::npos,
            lines[0].find("\"args\":[{\"kind\":5,\"value\":17},{\"kind\":10,\"value\":402653439},"
                          "{\"kind\":11,\"text\":\"text arg\"}]"));
}

TEST_F(EvEventTest, AnExplicitJobIdWinsAndTextsAreEscaped) {
  EvEvent sink;  // never tied to a job, like the volume writer's sink
  sink << "quote\" backslash\\ newline\n";
  sink.MajorEvent(0x46000043, 0, 0);
  // The text went with the first event, so this one only tests that 99 is used on a sink that has
  // no job id.
  sink.MajorEvent(0x46000043, 99, 0);
  const std::vector<KyJournalRecord> events = KyJournal::records(KY_JOURNAL_EVENTS);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(0u, events[0].jobId);
  EXPECT_EQ(99u, events[1].jobId);
  EXPECT_NE(std::string::npos, events[0].line.find("quote\\\" backslash\\\\ newline\\n"));
  EXPECT_EQ(2u, KyTestEnv::readLines(env.eventJournalPath()).size());  // one line per event
}

TEST_F(EvEventTest, EvPrintfRendersCatalogueTextsIntoTheBuffer) {
  EvEvent sink;
  char text[1024];
  EXPECT_EQ(0, sink.evPrintf(0x17000017, text, sizeof text, 0));
  EXPECT_STREQ("Failed to open or create the destination item.", text);
  char small[8];
  // Truncation still returns 0. Eight bytes hold the seven characters of "Failed " plus the
  // terminator.
  EXPECT_EQ(0, sink.evPrintf(0x17000017, small, sizeof small, 0));
  EXPECT_STREQ("Failed ", small);
  // An id without a catalogue text returns 1, yet the buffer still receives a fallback naming the
  // id.
  EXPECT_EQ(1, sink.evPrintf(0x17FFFFFF, text, sizeof text, 0));
  EXPECT_STREQ("Message 0x17FFFFFF", text);
  // Placeholders without an argument stay; with one they are filled.
  EXPECT_EQ("The destination [%1] on [%2] is full.", EvMessageCatalogue::render(0x17000046, {}));
  EXPECT_EQ("The destination [/d] on [h] is full.",
            EvMessageCatalogue::render(0x17000046, {kyTextArgument("/d"), kyTextArgument("h")}));
}

TEST_F(EvEventTest, WithoutAJobResultsDirectoryTheMemoryJournalStillHoldsTheEvent) {
  // The results directory points at a regular file, so no journal can be created beneath it and
  // the append fails.
  env.setSetting("Base", "dJOBRESULTSDIR", env.path("results-file"));
  env.writeFile(env.path("results-file"), "not a directory");
  EvEvent sink;
  EXPECT_EQ(-1, sink.MajorEvent(0x17000035));
  ASSERT_EQ(1u, KyJournal::records(KY_JOURNAL_EVENTS).size());
  EXPECT_TRUE(LogCapture::contains("cannot append to journal"));
}

}  // namespace

namespace {

TEST_F(EvEventTest, ConcurrentEventsStayWholeLinesInSequenceOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      EvEvent sink;  // one sink per thread, as the session's threads have
      // Adding 1 gives job ids 1 to 4, because 0 stands for no job.
      sink.setJobId(static_cast<unsigned long long>(t) + 1);
      for (int i = 0; i < kEach; ++i) {
        sink << i << std::string(300, static_cast<char>('a' + t));
        sink.MinorEvent(0x17000065);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = KyTestEnv::readLines(env.eventJournalPath());
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), lines.size());
  // Earlier tests in the same process may have advanced the counter, so the start is read from the
  // first record instead of assumed.
  const unsigned long long first = KyJournal::records(KY_JOURNAL_EVENTS).front().seq;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // seq counts for the whole process; in the file it must rise by one per line.
    ASSERT_EQ("{\"seq\":" + std::to_string(first + i) + ",",
              lines[i].substr(0, lines[i].find(',') + 1));
    // Together with the prefix check, a closing brace at the end shows that no line was cut or
    // interleaved with another.
    ASSERT_EQ('}', lines[i].back());
  }
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kEach),
            KyJournal::records(KY_JOURNAL_EVENTS).size());
}

}  // namespace

namespace {

class SharedSinkTest : public KyTestEnvTest {};

// Two threads raise through one sink and one job client at the same time, each with its own
// arguments: every record carries exactly the arguments its own thread added.
TEST_F(SharedSinkTest, ArgumentsStayWithTheThreadThatRaises) {
  EvEvent sink;
  sink.setJobId(4711);
  KYRstJobClient client;
  ASSERT_EQ(1, client.init("jobctl", 4711, 4, false, nullptr));
  constexpr int kRounds = 300;
  auto raiseFrom = [&](int thread) {
    for (int i = 0; i < kRounds; ++i) {
      sink << thread << i;
      sink.MajorEvent(0x1700000E);
      client << thread << i;
      // The client follows the same pattern as the sink: stream the arguments, then make the call
      // that takes them.
      client.setPendingCause(0x17000046, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    }
  };
  std::thread a(raiseFrom, 1);
  std::thread b(raiseFrom, 2);
  a.join();
  b.join();

  for (const char* call : {"event", "setPendingCause"}) {
    SCOPED_TRACE(call);
    const std::vector<KyJournalRecord> records = KyJournal::recordsOf(
        std::string(call) == "event" ? KY_JOURNAL_EVENTS : KY_JOURNAL_JOBS, call);
    // Two threads with 300 rounds each give 600 records per call name.
    ASSERT_EQ(records.size(), 2u * kRounds);
    // Slot 0 is filler, so thread numbers 1 and 2 index the array directly.
    int next[3] = {0, 0, 0};  // per thread: the round expected next
    for (const KyJournalRecord& r : records) {
      ASSERT_EQ(r.args.size(), 2u) << r.line;
      const long long thread = r.args[0].asNumber();
      // Must stay ahead of the next line, which uses the value as an index into the three-element
      // array.
      ASSERT_TRUE(thread == 1 || thread == 2) << r.line;
      // The threads may interleave freely, but each one's rounds must appear in order: 1/0, 2/0,
      // 1/1 passes, while 1/1 before 1/0 fails.
      EXPECT_EQ(r.args[1].asNumber(), next[thread]++) << r.line;
    }
  }
  EXPECT_TRUE(sink.arguments().empty());
  EXPECT_TRUE(client.arguments().empty());
}

}  // namespace
