// Seek flow control against the storage server: the server answers every seek marker with a
// probe reply in stream order, the reader thread turns each into more credit, and a restore
// whose arrays outnumber the first credit several times over still forwards every one of them.
#include <cstdio>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "KyStorageFixture.h"
#include "QXFileHeader.h"
#include "SeekFixture.h"

namespace {

class SeekStorageTest : public SeekFixture {};

TEST_F(SeekStorageTest, ProbeRepliesOnTheReaderThreadKeepSeeksFlowing) {
  constexpr int kItems = 9;
  env.setSetting("FileSystemAgent", "nSeekMarkerBatchSize", "2");
  KyStorageFixture storageServer(env);
  kybackup::ArchiveWriterOptions options;
  options.firstArchiveFileId = 21;
  kybackup::ArchiveWriter writer(storageServer.dir(), options);
  std::vector<uint64_t> offsets;
  for (int i = 0; i < kItems; ++i) {
    offsets.push_back(writer.currentOffset());
    const std::string name = "/f" + std::to_string(i);
    writer.beginItem(name, 0100644, 3);
    QXFileHeader h;
    h.h_mode = 0100644;
    h.h_size = 3;
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", name.c_str());
    writer.appendFileHeader(h);
    writer.appendData("abc", 3);
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
  ASSERT_TRUE(storageServer.start());

  // The storage side is the server the open connects to, not the recording end.
  session.reset(new FclRestore());
  FclRestore& s = *session;
  ASSERT_EQ(s.setUpForTest(controllerEnd.get(), nullptr, false), 1);
  s.m_initData = new FSRInitData();
  s.m_initData->jobId = kJobId;
  s.m_initData->copyPrecedence = 1;
  s.m_initData->sourceMachine = strdup("clientA");
  s.m_initData->destMachine = strdup("clientA");
  s.m_setParams = new FSRSetParams();
  s.m_event->setJobId(kJobId);
  s.m_jobCtrlClient->Init2(kJobId, "control", 4, 4);
  if (s.m_rstJobClient->init("control", kJobId, 4, false, nullptr)) s.m_jobClientReady = 1;
  s.m_stats = new FsRestoreStatistics(0);
  s.m_archive = new FsRestoreArchive(s.m_jobCtrlClient, nullptr, "clientA");
  s.m_factory = new OptionsOnlyFactory(0);
  ASSERT_EQ(s.m_internal->GetSeeksAllowed(), 4);
  startPump();

  FSROpenArchive open;
  open.ostrelId = 2;
  open.archiveGroup = 5;
  open.archiveFileId = 21;
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_OPEN_ARCHIVE, open));
  FSRSeekArchive entry;
  FSRSeekArchiveArray array;
  array.count = 1;
  array.entries = &entry;
  for (uint64_t offset : offsets) {
    entry.offset = offset;
    ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, array));
  }

  // Every array reaches the server, in order, with a marker after every second one.
  ASSERT_TRUE(storageServer.server().waitFor(
      [&](const std::vector<KyStorageRecord>& records) {
        std::size_t seeks = 0;
        for (const KyStorageRecord& r : records) {
          if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_SEEK_TO_OFFSET) ++seeks;
        }
        return seeks == offsets.size();
      },
      30000));
  // The fourth marker's reply is the last credit: 4 + 4 intervals of 2.
  ASSERT_TRUE(kyEventually([&] { return s.m_internal->GetSeeksAllowed() == 12; }, 30000));
  ASSERT_TRUE(controller->sendEmpty(FSR_MSG_CLOSE_ARCHIVE));
  ASSERT_TRUE(kyEventually(
      [&] { return LogCapture::contains("Exiting the readPipeline thread..."); }, 30000));
  stopPump();

  std::vector<uint64_t> seekOffsets;
  std::vector<uint64_t> markerCounts;
  std::vector<uint64_t> replyTokens;
  for (const KyStorageRecord& r : storageServer.server().records()) {
    if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_SEEK_TO_OFFSET) {
      seekOffsets.insert(seekOffsets.end(), r.offsets.begin(), r.offsets.end());
    }
    if (r.kind == KyStorageRecord::Received && r.type == FSR_MSG_SEEK_MARKER) {
      markerCounts.push_back(r.value);
    }
    if (r.kind == KyStorageRecord::Sent && r.type == PL_FS_PROBE_REPLY) {
      replyTokens.push_back(r.value);
    }
  }
  EXPECT_EQ(seekOffsets, offsets);
  EXPECT_EQ(markerCounts, (std::vector<uint64_t>{2, 4, 6, 8}));
  EXPECT_EQ(replyTokens, (std::vector<uint64_t>{2, 4, 6, 8}));
  EXPECT_EQ(s.m_internal->GetSeeksSent(), kItems);
  EXPECT_EQ(s.m_internal->GetSuspendReasons(), 0);
  EXPECT_EQ(LogCapture::count("Processing Probe Head Reply. Flags = 1"), 4u);
  EXPECT_EQ(s.m_jobFailed.load(), 0);
}

}  // namespace
