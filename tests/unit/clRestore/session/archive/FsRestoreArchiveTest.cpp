// The archive-reader wrapper: how it makes and feeds the reader, and an archive written by
// kybackup read back through it from the storage server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriter.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "KyStorageFixture.h"
#include "KyTestEnv.h"
#include "PipelineBuffer.h"
#include "TreeBackup.h"
#include "jobs/KYJobPerfManager.h"
#include "jobs/PerfCounter.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"

namespace {

// The wrapper is tested first without a storage server, to pin down when it makes its reader,
// which options and sequence number that reader gets, and how failures and counter reports pass
// through. The stream tests then back up a small tree into one archive file, keep its stored
// buffers as the expected result and read them back from a storage server. Each opens through the
// wrapper, consumes the open's answer, sends a close, after a seek in one test, on the returned
// connection and reads until the close buffer arrives. Every buffer is freed on the way, since the
// reader counts those still outstanding.
class FsRestoreArchiveTest : public KyTestEnvTest {};

TEST_F(FsRestoreArchiveTest, OptionsGatheredBeforeTheReaderReachItWhole) {
  FsRestoreArchive archive(nullptr, nullptr, "client");
  archive.setSequenceNumber(5);
  archive.setOptions(2);
  // Options accumulate instead of replacing each other: 2 is stored first, then 4 arrives and the
  // log shows the word given (0X4) beside the total (0X6).
  archive.setOptions(4);
  EXPECT_TRUE(LogCapture::contains("Setting restore options[0X4],[0X6], mode[None]"));
  EXPECT_EQ(nullptr, archive.reader());
  EXPECT_EQ(ARCHIVE_TARGET_NONE, archive.currentTarget());
  EXPECT_FALSE(archive.isKYArchive());
  // Before any reader, storage-side messages count as handled and counters make no reader.
  EXPECT_TRUE(archive.handleRestoreHeadMessage(FSR_MSG_KEEPALIVE, nullptr));
  archive.SendRestorePerfCounters(true);
  EXPECT_EQ(nullptr, archive.reader());

  // The first call that needs a reader makes it, with the options gathered so far.
  FSRPreOpenArchive pre;
  EXPECT_EQ(1, archive.PreOpenArchiveFile(&pre));
  ASSERT_NE(nullptr, archive.reader());
  EXPECT_EQ(6u, archive.reader()->getOptions());
  EXPECT_EQ(5, archive.GetResourceConsumerId());
  EXPECT_TRUE(archive.isKYArchive());
  // The same keepalive that counted as handled without a reader is refused now that one exists, so
  // the earlier true only means there was nothing to pass it to.
  EXPECT_FALSE(archive.handleRestoreHeadMessage(FSR_MSG_KEEPALIVE, nullptr));
  EXPECT_TRUE(LogCapture::contains("Unexpected call"));
  archive.setOptions(0x40);
  EXPECT_TRUE(LogCapture::contains("Setting restore options[0X40],[0X46], mode[KYArhive]"));
  EXPECT_EQ(0x46u, archive.reader()->getOptions());
  // With a reader present a new sequence number shows in the consumer id at once, just as 0x40
  // above joined the reader's 6 to make 0x46.
  archive.setSequenceNumber(12);
  EXPECT_EQ(12, archive.GetResourceConsumerId());
}

TEST_F(FsRestoreArchiveTest, ThreadsNeedingTheReaderAtOnceShareOne) {
  // The host thread's counter reports run while the process thread opens the first archive and
  // other calls may make the reader: it is made once, and only a reader set up is seen.
  FsRestoreArchive archive(nullptr, nullptr, "race");
  archive.setOptions(0x10);
  std::atomic<int> ready{0};
  std::atomic<int> wrongOptions{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Each thread spins until all have started, so that their calls overlap. The 8 has to match
      // the number of threads made above, or the loop never ends.
      while (ready.load() < 8) {
      }
      if (i % 2 == 0) {
        archive.SendRestorePerfCounters(false);
        // isKYArchive() is asked first because reader() is null until one of the odd threads has
        // made it. Once a reader can be seen it must already hold 0x10; a reader published before
        // its options were applied would be counted here.
        if (archive.isKYArchive() && archive.reader()->getOptions() != 0x10) ++wrongOptions;
      } else {
        FSRPreOpenArchive pre;
        EXPECT_EQ(1, archive.PreOpenArchiveFile(&pre));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(nullptr, archive.reader());
  // Four threads ask for a reader at once, yet a single creation line may appear. Checking only
  // that a reader exists would not notice a second one made and dropped.
  EXPECT_EQ(1u, LogCapture::count("Archive reader created for client [race]"));
  EXPECT_EQ(0, wrongOptions.load());
  EXPECT_EQ(0x10u, archive.reader()->getOptions());
}

TEST_F(FsRestoreArchiveTest, FailuresOfTheReaderReachTheCallerAsFailures) {
  FsRestoreArchive archive(nullptr, nullptr, "");
  env.setSetting("Storage", "sAddress", "");
  OpenArgs_t args;
  args.archiveFileId = 9;
  OpenRet_t ret;
  // The wrapper logs the archive file and the target mode, then hands back the reader's own error
  // code, so a caller can tell a missing server from other failures.
  EXPECT_EQ(KYARCHIVE_ERR_NO_SERVER, archive.open(&args, &ret));
  EXPECT_TRUE(LogCapture::contains("Open Archive 9 group 0 copy:0"));
  EXPECT_TRUE(LogCapture::contains("For aFile (9 0) target mode is KYArchive"));
  ReadBufRet_t read;
  // The failed open leaves no connection behind, so a read answers with an error at once instead
  // of returning without a buffer, which the stream tests treat as "nothing yet".
  EXPECT_EQ(KYARCHIVE_ERR_NOT_CONNECTED, archive.readBuffer(nullptr, &read));
  EXPECT_FALSE(archive.isPipeLineRunning());
  char name[KYARCHIVE_VANTOR_NAME_MAX];
  EXPECT_EQ(0, archive.getCurrentVantor(name));
  EXPECT_EQ(0, archive.PreOpenArchiveFile(nullptr));
  // Closing a pipeline that is not running is no error, so clean-up after a failed open can call
  // it without asking first.
  EXPECT_EQ(KYARCHIVE_OK, archive.closePipeline(nullptr, nullptr));
}

TEST_F(FsRestoreArchiveTest, CounterReportAddsOneEntryPerRow) {
  PerfCounter counters;
  std::vector<_rstrPerfCounterInfo> table;
  for (int i = 0; i < 20; ++i) {
    // The rows of `table` and the counters share their index: row i describes counter i and is
    // reported under id 1000 + i. Both must be filled in the same order.
    _rstrPerfCounterInfo row;
    row.name = "counter " + std::to_string(i);
    row.kind = i % 2;  // odd rows count bytes
    row.flag = false;
    row.id = 1000 + i;
    table.push_back(row);
    counters.AddPerfCounter(i, row.name.c_str(), row.kind, false);
  }
  counters.SetEnabled(true);
  // Row 3 is odd, so its 4096 bytes appear as the entry's size below. Row 4 is even, so its 512 is
  // not reported and the size stays 0.
  counters.Stop("t", 3, 4096);  // bytes on a row that counts bytes
  counters.Stop("t", 4, 512);   // and on one that does not
  FsRestoreArchive archive(nullptr, nullptr, "client");
  KYJobPerfManager::Clear();
  archive.OnUpdatePerfCounter(nullptr);  // no counters given yet: nothing
  EXPECT_TRUE(KYJobPerfManager::Entries().empty());
  archive.setPerfCounterInfo(&counters, &table);

  // Through the reader, as the receive loop asks for it.
  FSRPreOpenArchive pre;
  // SendRestorePerfCounters makes no reader of its own, so the pre-open has to come first or the
  // report would add no entries.
  ASSERT_EQ(1, archive.PreOpenArchiveFile(&pre));
  archive.SendRestorePerfCounters(true);
  std::vector<KYJobPerfManager::Entry> entries = KYJobPerfManager::Entries();
  ASSERT_EQ(20u, entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(202, entries[i].kind);
    EXPECT_EQ(static_cast<int>(1000 + i), entries[i].id);
    EXPECT_EQ(archive.reader()->performanceContext(), entries[i].context);
  }
  EXPECT_EQ(4096u, entries[3].size);
  EXPECT_EQ(0u, entries[4].size);
}

// A tree of a few hundred items of every kind kybackup writes.
void makeTree(const std::string& root, KyTestEnv& env) {
  // 12 directories of 25 files give 300 files, which is where the lower bound of 300 items in
  // SetUp comes from; directories and links come on top.
  for (int d = 0; d < 12; ++d) {
    const std::string dir = root + "/dir" + std::to_string(d);
    for (int f = 0; f < 25; ++f) {
      std::string data;
      // Sizes vary so that files fill their buffers differently. File 0 of directory 0 is empty,
      // and file 7 of each directory gets 200000 bytes extra: in directory 0 that is 6839 + 200000
      // = 206839.
      const int size = (f * 977 + d * 131) % 9000 + (f == 7 ? 200000 : 0);
      // The starting letter shifts with file and directory number, so a buffer delivered in the
      // place of a neighbour's is likely to differ in content and not only in length.
      for (int i = 0; i < size; ++i) data += static_cast<char>('A' + (i + f + d) % 53);
      env.writeFile(dir + "/file" + std::to_string(f) + ".dat", data);
    }
  }
  ASSERT_EQ(0, symlink("dir0/file1.dat", (root + "/link").c_str()));
  ASSERT_EQ(0, link((root + "/dir1/file2.dat").c_str(), (root + "/hard").c_str()));
  ASSERT_EQ(0, mkdir((root + "/empty").c_str(), 0755));
}

// Holds the backed-up archive in two forms: the catalogue, with the offset of each item, and the
// buffers parsed from the file. Tests compute what should arrive from these two and compare it
// with what the wrapper delivers.
class FsRestoreArchiveStreamTest : public KyTestEnvTest {
 protected:
  void SetUp() override {
    makeTree(env.path("tree"), env);
    kybackup::ArchiveWriterOptions options;
    options.maxArchiveBytes = 0;
    kybackup::ArchiveWriter writer(storage.dir(), options);
    std::ostringstream diagnostics;
    kybackup::TreeBackup backup(writer, diagnostics);
    kybackup::TreeBackupResult result = backup.run(env.path("tree"));
    // The writer has to be finished before its catalogue and file ids are used and before the
    // archive file is parsed below.
    writer.finish();
    ASSERT_EQ(0u, result.problems) << diagnostics.str();
    ASSERT_GE(result.items, 300u);
    catalogue = writer.catalogue();
    // The tests address one archive file id and compare against one file's buffers, so a tree
    // split over several files would invalidate all of them.
    ASSERT_EQ(1u, writer.archiveFileIds().size());
    archiveFileId = writer.archiveFileIds()[0];
    // The expected buffers are parsed straight from the file, not through the reader under test,
    // so a mistake in the reader cannot hide in both sides of the comparison.
    stored = KyReadArchiveFile(storage.archivePath(archiveFileId));
    ASSERT_TRUE(storage.start());
  }

  // Opens through the wrapper and sends the open as the session does.
  CKyNetwork* open(FsRestoreArchive& archive) {
    OpenArgs_t args;
    args.archiveFileId = archiveFileId;
    args.copyPrecedence = 2;
    OpenRet_t ret;
    EXPECT_EQ(0, archive.open(&args, &ret));
    if (!ret.headSession) return nullptr;
    FSROpenArchive record;
    record.archiveFileId = archiveFileId;
    // The copy id is known only after archive.open has filled `ret`, so the record for the storage
    // side cannot be prepared earlier.
    record.copyId = ret.copyId;
    kysDatabuf_v2 buffer;
    buffer.setExternalBuffer(reinterpret_cast<char*>(&record), sizeof record);
    bool retryable = false;
    EXPECT_FALSE(
        ret.headSession->SendXDRMessage(FSR_MSG_OPEN_ARCHIVE, &buffer, 0, -1, retryable).IsError());
    // The storage side's answer comes before anything of the archive file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      ReadBufRet_t answer;
      EXPECT_EQ(0, archive.readBuffer(nullptr, &answer));
      // A read can succeed without a buffer when nothing has arrived yet. The loop then asks again
      // until the deadline.
      if (!answer.buffer) continue;
      EXPECT_EQ(static_cast<unsigned long>(PL_AFILE_OPENED), answer.type);
      FreeBufArgs_t give;
      give.buffer = answer.buffer;
      // The answer is freed here and never reaches readAll, yet the reader has counted it in
      // buffersRead().
      EXPECT_EQ(0, archive.freeBuffer(&give, nullptr));
      break;
    }
    return ret.headSession;
  }
  static void sendEmpty(CKyNetwork* net, unsigned long type) {
    bool retryable = false;
    EXPECT_FALSE(net->SendXDRMessage(type, nullptr, 0, -1, retryable).IsError());
  }

  // Every buffer up to the close, each checked against `want` from index `from` and freed.
  struct Seen {
    std::size_t buffers = 0;  // buffers before the close
    std::size_t readErrors = 0;
    bool closed = false;
  };
  Seen readAll(FsRestoreArchive& archive, const std::vector<KyStoredBuffer>& want) {
    Seen seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      ReadBufRet_t ret;
      int rc = archive.readBuffer(nullptr, &ret);
      if (rc != 0) {
        ADD_FAILURE() << "read failed: " << rc;
        return seen;
      }
      if (!ret.buffer) continue;
      // Payload and type are copied out before freeBuffer, because the memory belongs to the
      // reader again afterwards. The length covers the payload alone, which starts behind the
      // buffer header.
      const std::string payload(static_cast<char*>(ret.buffer) + PL_BUFFER_HEADER_SIZE, ret.length);
      const unsigned long type = ret.type;
      FreeBufArgs_t args;
      args.buffer = ret.buffer;
      EXPECT_EQ(0, archive.freeBuffer(&args, nullptr));
      if (type == PL_FS_CLOSE_AFILE) {
        seen.closed = true;
        return seen;
      }
      // A read error is counted apart and does not advance the index, so the next ordinary buffer
      // is still compared with the next wanted one.
      if (type == PL_FS_READ_ERR) {
        ++seen.readErrors;
        continue;
      }
      // Surplus buffers are counted but not compared; callers find them by checking `buffers`
      // against the size of `want`.
      if (seen.buffers < want.size()) {
        EXPECT_EQ(want[seen.buffers].type, type) << "buffer " << seen.buffers;
        EXPECT_EQ(want[seen.buffers].payload, payload) << "buffer " << seen.buffers;
      }
      ++seen.buffers;
    }
    ADD_FAILURE() << "no close in time";
    return seen;
  }

  KyStorageFixture storage{env};
  std::vector<kybackup::CatalogueEntry> catalogue;
  uint32_t archiveFileId = 0;
  std::vector<KyStoredBuffer> stored;
};

TEST_F(FsRestoreArchiveStreamTest, EveryBufferOfAKybackupArchiveArrivesInOrderAndIsFreedOnce) {
  FsRestoreArchive archive(nullptr, nullptr, "client");
  CKyNetwork* net = open(archive);
  ASSERT_NE(nullptr, net);
  // The close is sent before anything of the archive has been read. The storage side still
  // delivers every buffer first and answers the close last, which is what ends readAll.
  sendEmpty(net, FSR_MSG_CLOSE_ARCHIVE);
  Seen seen = readAll(archive, stored);
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(stored.size(), seen.buffers);
  EXPECT_EQ(0u, seen.readErrors);
  ASSERT_NE(nullptr, archive.reader());
  EXPECT_EQ(0u, archive.reader()->outstandingBuffers());
  // The two extra reads are the open's answer, consumed in open(), and the closing buffer, which
  // readAll does not count.
  EXPECT_EQ(stored.size() + 2, archive.reader()->buffersRead());  // with the open's answer
}

TEST_F(FsRestoreArchiveStreamTest, ASeekToACatalogueOffsetStartsAtThatItem) {
  // A regular file well inside the archive and the large one.
  std::vector<std::size_t> picks;
  for (std::size_t i = 0; i < catalogue.size() && picks.size() < 2; ++i) {
    // The mask 0170000 isolates the file type and 0100000 means a regular file. The loop takes the
    // first two such items past the first third of the catalogue.
    if ((catalogue[i].mode & 0170000) == 0100000 && i > catalogue.size() / 3) picks.push_back(i);
  }
  ASSERT_EQ(2u, picks.size());
  std::vector<KyStoredBuffer> want;
  std::vector<uint64_t> offsets;
  // The later item is asked for first, so the offsets go backwards. The expected buffers are
  // gathered in the same order, which would expose a storage side that sorted the seeks.
  for (std::size_t pick : {picks[1], picks[0]}) {
    const uint64_t begin = catalogue[pick].offset;
    // An item's buffers run from its own offset up to the next item's, the end excluded. The last
    // item has no successor and takes everything that follows.
    const uint64_t end = pick + 1 < catalogue.size() ? catalogue[pick + 1].offset : UINT64_MAX;
    for (const KyStoredBuffer& b : stored) {
      if (b.offset >= begin && b.offset < end) want.push_back(b);
    }
    offsets.push_back(begin);
  }
  FsRestoreArchive archive(nullptr, nullptr, "client");
  CKyNetwork* net = open(archive);
  ASSERT_NE(nullptr, net);
  std::vector<FSRSeekArchive> entries(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) entries[i].offset = offsets[i];
  FSRSeekArchiveArray array;
  array.count = static_cast<uint32_t>(entries.size());
  // The array only points at the vector's elements, so `entries` must stay alive and keep its size
  // until the message has been sent.
  array.entries = entries.data();
  kysDatabuf_v2 buffer;
  buffer.setExternalBuffer(reinterpret_cast<char*>(&array), 16);
  bool retryable = false;
  ASSERT_FALSE(net->SendXDRMessage(FSR_MSG_SEEK_TO_OFFSET, &buffer, 0, -1, retryable).IsError());
  sendEmpty(net, FSR_MSG_CLOSE_ARCHIVE);
  Seen seen = readAll(archive, want);
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(want.size(), seen.buffers);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_PREHDR), want.front().type);
}

TEST_F(FsRestoreArchiveStreamTest, ACorruptedByteReachesTheReaderAsAReadError) {
  // A data byte of the large file (its data buffer is the largest one).
  const KyStoredBuffer* target = nullptr;
  for (const KyStoredBuffer& b : stored) {
    if (b.type == PL_DATA && (!target || b.payload.size() > target->payload.size())) target = &b;
  }
  ASSERT_NE(nullptr, target);
  // The changed byte lies behind the header, at payload index 1000, so type and length stay
  // readable and only the content is damaged. `stored` was parsed earlier and keeps the undamaged
  // data.
  KyFlipByte(storage.archivePath(archiveFileId), target->offset + PL_BUFFER_HEADER_SIZE + 1000);
  // What must arrive: every buffer except those of the damaged item from the damaged one on.
  std::vector<KyStoredBuffer> want;
  std::size_t itemIndex = 0;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // Catalogue offsets ascend, so the last item starting at or before the damaged buffer is the
    // one that contains it.
    if (catalogue[i].offset <= target->offset) itemIndex = i;
  }
  const uint64_t itemEnd =
      itemIndex + 1 < catalogue.size() ? catalogue[itemIndex + 1].offset : UINT64_MAX;
  for (const KyStoredBuffer& b : stored) {
    // Buffers of the damaged item that precede the damage have already gone out and stay expected.
    // Delivery resumes at the next item's offset.
    if (b.offset >= target->offset && b.offset < itemEnd) continue;
    want.push_back(b);
  }
  FsRestoreArchive archive(nullptr, nullptr, "client");
  CKyNetwork* net = open(archive);
  ASSERT_NE(nullptr, net);
  sendEmpty(net, FSR_MSG_CLOSE_ARCHIVE);
  Seen seen = readAll(archive, want);
  EXPECT_TRUE(seen.closed);
  // One error stands for the whole rest of the item, however many buffers were dropped with it.
  EXPECT_EQ(1u, seen.readErrors);
  EXPECT_EQ(want.size(), seen.buffers);
  std::vector<KyStorageRecord> records = storage.server().records();
  bool reported = false;
  for (const KyStorageRecord& r : records) {
    if (r.kind == KyStorageRecord::Sent && r.type == PL_FS_READ_ERR) {
      // The error names the offset where the damaged item starts, not that of the damaged buffer,
      // so it can be matched with a catalogue entry.
      EXPECT_EQ(catalogue[itemIndex].offset, r.value);
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

}  // namespace
