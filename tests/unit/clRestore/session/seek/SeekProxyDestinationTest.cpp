// Seeks for a proxy-client destination: forwarded as they came while the archive reader is not
// in use, otherwise collected into batches of the older form (link name and modification time in
// the text, a hold flag on entries followed by the same offset) and flushed by the close.
#include <string>
#include <vector>

#include "SeekFixture.h"

namespace {

class SeekProxyDestinationTest : public SeekFixture {};

TEST_F(SeekProxyDestinationTest, WithoutTheArchiveReaderTheArrayGoesAsItCame) {
  FclRestore& s = makeSession();
  delete s.m_archive;
  s.m_archive = new FsRestoreArchive(s.m_jobCtrlClient, nullptr, "");  // no reader made yet
  s.m_proxyClientDestination = true;
  FSRSeekArchive_10 entry;
  entry.offset = 5;
  entry.path = const_cast<char*>("/a");
  FSRSeekArchiveArray_10 array;
  array.count = 1;
  array.entries = &entry;
  // The wrapper without its reader takes the storage-side message itself: nothing is converted,
  // batched or counted against the credit.
  EXPECT_TRUE(s.OnMsgSeekToOffset10(&array));
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 0);
  EXPECT_EQ(s.m_internal->GetPendingSeeks().count, 0u);
  EXPECT_EQ(s.m_curFileNum, 0);
}

TEST_F(SeekProxyDestinationTest, EntriesAreBatchedAndTheCloseFlushesTheRest) {
  FclRestore& s = makeSession();
  s.m_proxyClientDestination = true;
  std::vector<FSRSeekArchive_10> entries(17);
  std::vector<std::string> links;
  for (int i = 0; i < 17; ++i) links.push_back("link" + std::to_string(i));
  for (int i = 0; i < 17; ++i) {
    entries[i].offset = static_cast<uint64_t>(i) + 100;
    entries[i].version = 2;
    entries[i].mtime = 1000 + i;
    entries[i].flags = 0x4;
    entries[i].linkName = &links[i][0];
  }
  entries[3].offset = entries[2].offset;  // one item in two entries
  entries[16].linkName = nullptr;
  FSRSeekArchiveArray_10 array;
  array.count = 17;
  array.entries = entries.data();
  EXPECT_TRUE(s.OnMsgSeekToOffset10(&array));

  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000));
  std::vector<std::vector<SeenSeek>> got = forwardedSeeks();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 16u);
  EXPECT_EQ(got[0][0], (SeenSeek{100, 0, 2, "link0?1000", 0x4}));
  EXPECT_EQ(got[0][2], (SeenSeek{102, 0, 2, "link2?1002", 0x104}));
  EXPECT_EQ(got[0][3], (SeenSeek{102, 0, 2, "link3?1003", 0x4}));
  EXPECT_EQ(got[0][15], (SeenSeek{115, 0, 2, "link15?1015", 0x4}));
  EXPECT_EQ(s.m_internal->GetPendingSeeks().count, 1u);

  EXPECT_TRUE(s.OnMsgCloseArchive());
  ASSERT_TRUE(storage->waitForType(FSR_MSG_CLOSE_ARCHIVE, 10000));
  got = forwardedSeeks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (std::vector<SeenSeek>{{116, 0, 2, "<null>", 0x4}}));
  EXPECT_EQ(s.m_internal->GetPendingSeeks().count, 0u);
  // The flushed batch went before the close.
  std::vector<unsigned long> order;
  for (const KyRecordedMessage& m : storage->messages()) {
    if (m.type == FSR_MSG_SEEK_TO_OFFSET || m.type == FSR_MSG_CLOSE_ARCHIVE)
      order.push_back(m.type);
  }
  EXPECT_EQ(order, (std::vector<unsigned long>{FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_SEEK_TO_OFFSET,
                                               FSR_MSG_CLOSE_ARCHIVE}));
}

}  // namespace
