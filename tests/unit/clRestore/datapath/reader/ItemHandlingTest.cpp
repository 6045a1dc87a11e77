// The item handlers fed buffers the way the reader loop feeds them: what reaches the factory and
// the restore object, the result of every item, and damaged buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "ReaderFixture.h"
#include "archive/StoreResults.h"
#include "jobs/KYJobClient.h"
#include "messaging/kysDatabuf_v2.h"

namespace {

constexpr unsigned long long kIndexedResults = 0x20;

std::vector<uint8_t> wire(const QXFileHeader& h) { return kybackup::EncodeFileHeader(h); }

class ItemHandlingTest : public ReaderFixture {
 protected:
  // Raw results into a file of the test, read back after a flush.
  void useRawResults() {
    session->m_setParams->options |= kIndexedResults;
    session->m_rawResultsMode = 1;
    rawPath = env.path("raw-results.out");
    session->m_rawResultsFile = std::fopen(rawPath.c_str(), "w");
    ASSERT_NE(nullptr, session->m_rawResultsFile);
  }
  std::vector<std::string> rawLines() {
    std::fflush(session->m_rawResultsFile);
    return KyTestEnv::readLines(rawPath);
  }

  // Lines of the session's log that hold `text`.
  std::size_t logLinesWith(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : KyTestEnv::readLines(env.logPath())) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  std::string rawPath;  // raw results file
};

TEST_F(ItemHandlingTest, MixedItemsMoveTheStatisticsAndEachGetsItsOwnResult) {
  useRawResults();
  factory->scripts["/src/skip"] = {"/dest/skip", false, 0, 0x17000040};
  factory->scripts["/src/nopen"] = {"/dest/nopen", true, 0x17000017, 0};
  dispatchAll(itemBuffers("/src/a", "abc"));
  dispatchAll(itemBuffers("/src/skip", "zz"));
  dispatchAll(itemBuffers("/src/nopen", "qqqq"));
  dispatchAll(itemBuffers("/src/e", "wxyz"));

  FsRestoreStatistics& stats = *session->m_stats;
  EXPECT_EQ(2u, stats.getNumFilesSucceeded());
  EXPECT_EQ(1u, stats.getNumFilesSkipped());
  EXPECT_EQ(1u, stats.getNumFilesFailed());
  EXPECT_EQ(4u, stats.getNumFiles());
  EXPECT_EQ(7u, stats.getNumBytesSucceeded());
  EXPECT_EQ(2u, stats.getNumBytesSkipped());
  EXPECT_EQ(4u, stats.getNumBytesFailed());
  EXPECT_EQ(0u, stats.getCurrFileSize());

  const std::vector<std::string> expected = {
      "/dest/src/a  5",
      "/dest/skip  [ Skipped: the item on the destination is newer or "
      "must not be overwritten.  ]  4",
      // The failed open left its object's code; the item is named by its header.
      "/src/nopen  [ Not restored:  Failed to open or create the destination item.  ]  3",
      "/dest/src/e  5",
  };
  EXPECT_EQ(expected, rawLines());
  // The failed open's object was deleted without a close and got none of the data.
  ASSERT_EQ(4u, factory->records.size());
  EXPECT_EQ(0, factory->records[2]->closes);
  EXPECT_TRUE(factory->records[2]->deleted);
  EXPECT_EQ("", factory->records[2]->data);
  EXPECT_EQ("wxyz", factory->records[3]->data);
}

// A write that fails without leaving a code, followed by a close that succeeds: the item failed.
// A code that the object leaves at its close does not replace the failed write, the first cause.
TEST_F(ItemHandlingTest, AFailedWriteIsNeverRecordedAsRestored) {
  useRawResults();
  factory->scripts["/src/w"] = {"/dest/w", false, 0, 0, true};
  factory->scripts["/src/n"] = {"/dest/n", false, 0, 0x17000040, true};
  dispatchAll(itemBuffers("/src/w", "abc"));
  dispatchAll(itemBuffers("/src/n", "de"));
  dispatchAll(itemBuffers("/src/ok", "f"));

  const std::vector<std::string> expected = {
      "/dest/w  [ Not restored:  The item could not be restored.  "
      "]  3",
      "/dest/n  [ Not restored:  The item could not be restored.  "
      "]  3",
      "/dest/src/ok  5",
  };
  EXPECT_EQ(expected, rawLines());
  EXPECT_EQ(2u, session->m_stats->getNumFilesFailed());
  EXPECT_EQ(0u, session->m_stats->getNumFilesSkipped());
  EXPECT_EQ(1u, session->m_stats->getNumFilesSucceeded());
  std::size_t logged = 0;
  for (const std::string& line : KyTestEnv::readLines(env.logPath())) {
    if (line.find("Writing 3 bytes of data of '/dest/w' failed") != std::string::npos) ++logged;
  }
  EXPECT_EQ(1u, logged);
}

TEST_F(ItemHandlingTest, ARefusedItemDoesNotInheritThePreviousItemsResult) {
  useRawResults();
  // The factory declines the first item: its code is that item's result.
  factory->declineCode = 0x1700005B;
  dispatchAll(itemBuffers("/src/outside", ""));
  factory->declineCode = 0;
  // The second header is cut short: it fails on its own, with the name its payload holds.
  QXFileHeader h = fileHeader("/src/short", 3);
  std::vector<uint8_t> cut = wire(h);
  cut.resize(600);
  MemBuffer shortHeader = makeBuffer(PL_FS_HDR, cut);
  dispatch(shortHeader);
  MemBuffer data = makeBuffer(PL_DATA, std::string("abc"));
  dispatch(data);
  MemBuffer eof = makeBuffer(PL_FS_EOF, nullptr, 0);
  dispatch(eof);
  // And a whole item after it is restored normally; a stray end of file after it records
  // nothing, least of all a second success.
  dispatchAll(itemBuffers("/src/ok", "1"));
  MemBuffer stray = makeBuffer(PL_FS_EOF, nullptr, 0);
  dispatch(stray);

  const std::vector<std::string> expected = {
      "/src/outside  [ Not restored:  The item lies outside the mapping of the mapped "
      "restore.  ]  7",
      "/src/short  [ Not restored:  The item could not be restored."
      "  ]  3",
      "/dest/src/ok  5",
  };
  EXPECT_EQ(expected, rawLines());
  EXPECT_EQ(1u, logLinesWith("Item '/src/short' is not restored: PL_FS_HDR buffer of 600 bytes "
                             "is shorter than its " +
                             std::to_string(QX_FILE_HEADER_SIZE) + "-byte header"));
  // Only the two whole headers reached the factory.
  ASSERT_EQ(2u, factory->records.size());
  EXPECT_EQ("/src/ok", factory->records[1]->name);
  EXPECT_EQ("1", factory->records[1]->data);
}

TEST_F(ItemHandlingTest, DamagedPreHeaderRefusesTheItemThatFollows) {
  useRawResults();
  MemBuffer cutPreHeader = makeBuffer(PL_FS_PREHDR, std::string("\0\0\0", 3));
  dispatch(cutPreHeader);
  EXPECT_EQ(1u, logLinesWith("PL_FS_PREHDR buffer of 3 bytes is shorter than its " +
                             std::to_string(FSR_PREHDR_WIRE_FIXED) + "-byte record"));
  dispatchAll(itemBuffers("/src/after", "data"));
  // A whole pre-header starts the next item afresh.
  MemBuffer preHeader2 = makeBuffer(PL_FS_PREHDR, kybackup::EncodePreHeader(0x1, 42, "/src/v"));
  dispatch(preHeader2);
  EXPECT_EQ(0x1u, preHeader.flags);
  EXPECT_EQ(42u, preHeader.linkId);
  EXPECT_STREQ("/src/v", preHeader.name);
  dispatchAll(itemBuffers("/src/v", "v"));

  const std::vector<std::string> expected = {
      "/src/after  [ Not restored:  The item could not be restored."
      "  ]  3",
      "/dest/src/v  5",
  };
  EXPECT_EQ(expected, rawLines());
  ASSERT_EQ(1u, factory->records.size());
  // The link id of a valid pre-header is the item's version.
  EXPECT_EQ(42u, factory->records[0]->version);
}

TEST_F(ItemHandlingTest, PreHeaderNameIsBoundedByItsPayload) {
  // No NUL anywhere in the payload: the name ends with the payload.
  std::string payload(8, '\0');
  payload += std::string(2000, 'p');
  MemBuffer b = makeBuffer(PL_FS_PREHDR, payload);
  dispatch(b);
  EXPECT_EQ(1024u, std::strlen(preHeader.name));
  EXPECT_EQ(0, preHeader.name[1024]);
}

// The pre-header's name is read into a room kept from item to item: each item's name is its own,
// whatever the one before it held.
TEST_F(ItemHandlingTest, EachPreHeaderNameIsItsOwn) {
  const std::vector<std::string> names = {
      "/src/" + std::string(300, 'a') + "/first",  // long: the room grows
      "/src/b",                                    // short after long
      "/src/c/",                                   // a folder's name keeps its '/'
      "",                                          // empty after a name
      "/src/" + std::string(40, 'd'),              // longer again
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    MemBuffer b = makeBuffer(PL_FS_PREHDR, kybackup::EncodePreHeader(0, 0, name));
    dispatch(b);
    EXPECT_EQ(name, std::string(preHeader.name));
  }
}

TEST_F(ItemHandlingTest, DataOfAnObjectThatIsNotOpenIsDroppedAndTheItemFails) {
  useRawResults();
  // A long-path item: the object is made, its open waits for the index header, which never
  // comes.
  QXFileHeader h = fileHeader("/src/long", 4);
  h.h_flags = 0x20;
  MemBuffer hdr = makeBuffer(PL_FS_HDR, wire(h));
  dispatch(hdr);
  EXPECT_TRUE(session->m_delayedOpen);
  MemBuffer data = makeBuffer(PL_DATA, std::string("lost"));
  dispatch(data);
  EXPECT_EQ(
      1u,
      logLinesWith("Dropping 4 bytes of data of '/dest/src/long': its restore object is not open"));
  MemBuffer eof = makeBuffer(PL_FS_EOF, nullptr, 0);
  dispatch(eof);

  ASSERT_EQ(1u, factory->records.size());
  EXPECT_EQ(0, factory->records[0]->opens);
  EXPECT_EQ("", factory->records[0]->data);
  EXPECT_EQ(0, factory->records[0]->closes);
  EXPECT_TRUE(factory->records[0]->deleted);
  const std::vector<std::string> expected = {
      "/dest/src/long  [ Not restored:  The item could not be restored."
      "  ]  3"};
  EXPECT_EQ(expected, rawLines());
  EXPECT_EQ(nullptr, session->m_restoreObject);
}

TEST_F(ItemHandlingTest, ItemWhoseDataIsNotToBeRestoredGetsNoObjectAndNoResult) {
  useRawResults();
  QXFileHeader h = fileHeader("/src/exch", 4);
  h.h_attributes = (1ull << 56) | (1ull << 61) | (1ull << 62);
  MemBuffer hdr = makeBuffer(PL_FS_HDR, wire(h));
  dispatch(hdr);
  MemBuffer data = makeBuffer(PL_DATA, std::string("1234"));
  dispatch(data);
  EXPECT_EQ(0u, session->m_curFileSize);
  MemBuffer eof = makeBuffer(PL_FS_EOF, nullptr, 0);
  dispatch(eof);
  EXPECT_TRUE(factory->records.empty());
  EXPECT_TRUE(rawLines().empty());
  EXPECT_FALSE(session->m_ignoreData);
  EXPECT_EQ(0u, session->m_stats->getNumFiles());
}

TEST_F(ItemHandlingTest, DataSizesTakeThePayloadAndTheStoredSize) {
  dispatchAll({makeBuffer(PL_FS_HDR, wire(fileHeader("/src/big", 65536)))});
  MemBuffer data = makeBuffer(PL_DATA, std::string(65536, 'd'));
  PlPutU32(data.bytes.data() + PL_BUFFER_COMPRESSED_SIZE_OFFSET, 1000);
  dispatch(data);
  EXPECT_EQ(65536u, session->m_curFileSize);
  EXPECT_EQ(1000u, session->m_curCompSize);
  EXPECT_EQ(65536u, session->m_stats->getCurrFileSize());
  EXPECT_EQ(1000u, session->m_stats->getCurrFileCompSize());
}

TEST_F(ItemHandlingTest, CloudConnectionFailureAtOpenTellsTheJobAndTheControllerOnce) {
  useRawResults();
  ASSERT_EQ(1, session->m_rstJobClient->init("client", 77));
  session->m_jobClientReady = 1;
  factory->scripts["/src/cloud"] = {"/dest/cloud", true, 0x1700008A, 0};
  dispatchAll(itemBuffers("/src/cloud", "abc"));

  ASSERT_TRUE(controller->waitForType(FSR_MSG_FAILURE, 10000));
  ASSERT_EQ(1, session->sendMsgToFIR(FSR_MSG_PIPELINE_LOW_WATER));
  ASSERT_TRUE(controller->waitForType(FSR_MSG_PIPELINE_LOW_WATER, 10000));
  EXPECT_EQ(1u, controller->countOf(FSR_MSG_FAILURE));
  std::size_t causes = 0;
  for (const std::string& line : KyTestEnv::readLines(env.jobJournalPath())) {
    if (line.find("\"call\":\"setPendingCause\"") != std::string::npos) {
      ++causes;
      EXPECT_NE(line.find("\"idHex\":\"0x1700008A\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(1u, causes);
  std::size_t events = 0;
  for (const std::string& line : KyTestEnv::readLines(env.eventJournalPath())) {
    if (line.find("0x1700008A") != std::string::npos) ++events;
  }
  EXPECT_EQ(1u, events);
  ASSERT_EQ(1u, factory->records.size());
  EXPECT_TRUE(factory->records[0]->deleted);
  EXPECT_EQ("", factory->records[0]->data);
  const std::vector<std::string> expected = {
      "/src/cloud  [ Not restored:  The connection to the cloud destination failed.  ]  3"};
  EXPECT_EQ(expected, rawLines());
}

TEST_F(ItemHandlingTest, ValidateOnlyRestoreSetsNothingOnTheObjectAndKeepsPartialFiles) {
  factory->m_validateOnly = true;
  MemBuffer hdr = makeBuffer(PL_FS_HDR, wire(fileHeader("/src/v", 1)));
  dispatch(hdr);
  ASSERT_EQ(1u, factory->records.size());
  EXPECT_EQ(0, factory->records[0]->setters);
  EXPECT_FALSE(session->m_removePartialFile);

  factory->m_validateOnly = false;
  MemBuffer hdr2 = makeBuffer(PL_FS_HDR, wire(fileHeader("/src/w", 1)));
  dispatch(hdr2);
  ASSERT_EQ(2u, factory->records.size());
  EXPECT_EQ(2, factory->records[1]->setters);
  EXPECT_TRUE(session->m_removePartialFile);
}

TEST_F(ItemHandlingTest, VallowItemWithoutItsRealPathIsNotConvertedNorRestored) {
  useRawResults();
  session->m_internal->SetVallowRestore(true);
  QXFileHeader h = fileHeader("/src/vallow", 3);
  h.h_size = 3;
  MemBuffer hdr = makeBuffer(PL_FS_HDR, wire(h));
  dispatch(hdr);
  // Only the name was taken from the payload: the numbers stay unconverted (zero).
  EXPECT_EQ(0u, header.h_size);
  EXPECT_STREQ("/src/vallow", header.h_filename);
  MemBuffer eof = makeBuffer(PL_FS_EOF, nullptr, 0);
  dispatch(eof);
  EXPECT_TRUE(factory->records.empty());
  const std::vector<std::string> expected = {
      "/src/vallow  [ Not restored:  The item could not be restored."
      "  ]  3"};
  EXPECT_EQ(expected, rawLines());

  // With its real path from the pre-header the item goes to that path.
  MemBuffer pre = makeBuffer(PL_FS_PREHDR, kybackup::EncodePreHeader(0, 0, "C:\\real\\f"));
  dispatch(pre);
  dispatchAll(itemBuffers("/src/vallow", "abc"));
  ASSERT_EQ(1u, factory->records.size());
  EXPECT_EQ("C:/real/f", factory->records[0]->name);
}

TEST_F(ItemHandlingTest, WaterMarksTellTheController) {
  EXPECT_EQ(1, session->OnBufferPlFsHiWaterMark());
  EXPECT_EQ(1, session->OnBufferPlFsLoWaterMark());
  ASSERT_TRUE(controller->waitForCount(2, 10000));
  const std::vector<unsigned long> expected = {FSR_MSG_PIPELINE_HIGH_WATER,
                                               FSR_MSG_PIPELINE_LOW_WATER};
  EXPECT_EQ(expected, controller->types());
}

// Probe replies: which ones raise the seek credit.
struct ProbeCase {
  const char* name;
  std::size_t length;  // payload length
  uint64_t flags;      // flags word
  int intervalsAdded;  // seek-marker intervals the credit grows by
};

class ProbeReplyTest : public ReaderFixture, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeReplyTest, RaisesTheSeekCreditOnlyForAWholeGrant) {
  const ProbeCase& c = GetParam();
  std::vector<uint8_t> payload(std::max<std::size_t>(c.length, PL_PROBE_REPLY_SIZE));
  EncodeProbeReply(5, c.flags, payload.data());
  payload.resize(c.length);
  MemBuffer b = makeBuffer(PL_FS_PROBE_REPLY, payload);
  const int before = session->m_internal->GetSeeksAllowed();
  dispatch(b);
  EXPECT_EQ(before + c.intervalsAdded * session->m_internal->GetSeekMarkerInterval(),
            session->m_internal->GetSeeksAllowed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReplyTest,
    ::testing::Values(ProbeCase{"grant", 16, 1, 1}, ProbeCase{"noGrant", 16, 0, 0},
                      ProbeCase{"grantAmongOtherBits", 16, 0x7, 1}, ProbeCase{"cutShort", 12, 1, 0},
                      ProbeCase{"empty", 0, 1, 0}),
    [](const ::testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.name); });

TEST_F(ItemHandlingTest, ReadErrorIsReportedToTheControllerWithItsFields) {
  PipelineReadError e;
  e.nodeNumLow = 3;
  e.reportWord = 4;
  e.afileWord3 = 5;
  e.afileWord4 = 6;
  e.archiveId = 77;
  e.offset = 0x0000000200000010ull;
  e.nodeNumHigh = 7;
  std::vector<uint8_t> payload(PL_READ_ERR_SIZE);
  EncodeReadError(e, payload.data());
  // Slot 72's second half is not part of the field.
  payload[76] = 0xEE;
  MemBuffer b = makeBuffer(PL_FS_READ_ERR, payload);
  dispatch(b);
  ASSERT_TRUE(controller->waitForType(FSR_MSG_ERROR_REPORT, 10000));
  const std::vector<KyRecordedMessage> sent = controller->messages();
  ASSERT_EQ(1u, sent.size());
  kysDatabuf_v2 decoded;
  ASSERT_FALSE(CKyNetwork::DecodeMessage(FSR_MSG_ERROR_REPORT, sent[0].body.data(),
                                         sent[0].body.size(), &decoded)
                   .IsError());
  const FSRErrorReport* report = reinterpret_cast<const FSRErrorReport*>(decoded.getDataBuffer());
  ASSERT_NE(nullptr, report);
  EXPECT_EQ(3u, report->nodeNumLow);
  EXPECT_EQ(4u, report->secondWord);
  EXPECT_EQ(0u, report->archiveFileId.id1);
  EXPECT_EQ(0u, report->archiveFileId.id2);
  EXPECT_EQ(5u, report->archiveFileId.id3);
  EXPECT_EQ(6u, report->archiveFileId.id4);
  EXPECT_EQ(77u, report->archiveFileId.archiveId);
  EXPECT_EQ(0x0000000200000010ull, report->offset);
  EXPECT_EQ(7u, report->nodeNumHigh);
  controllerEnd->FreeReceivedMessage(FSR_MSG_ERROR_REPORT, &decoded);
  EXPECT_EQ(1, static_cast<int>(session->m_outstandingErrorReports));
  EXPECT_EQ(1, session->m_readErrorsInRow);

  // A cut report is not sent at all; the next message shows nothing else came first.
  std::vector<uint8_t> cut(payload.begin(), payload.begin() + 40);
  MemBuffer c = makeBuffer(PL_FS_READ_ERR, cut);
  dispatch(c);
  ASSERT_EQ(1, session->sendMsgToFIR(FSR_MSG_PIPELINE_LOW_WATER));
  ASSERT_TRUE(controller->waitForType(FSR_MSG_PIPELINE_LOW_WATER, 10000));
  const std::vector<unsigned long> expected = {FSR_MSG_ERROR_REPORT, FSR_MSG_PIPELINE_LOW_WATER};
  EXPECT_EQ(expected, controller->types());
  EXPECT_EQ(1, static_cast<int>(session->m_outstandingErrorReports));
  EXPECT_EQ(0, session->m_jobFailed.load());
}

}  // namespace
