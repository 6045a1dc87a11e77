// The volume-image session's buffer handlers, driven buffer by buffer on this thread with volume
// writers that record what the session asks of them (no device is touched).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "KYVIRestore.h"
#include "KYVIRestoreVolume.h"
#include "KYVIVolumeUnixFactory.h"
#include "KyTestEnv.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "archive/QXFileHeaderByteOrder.h"
#include "events/KyJournal.h"
#include "messaging/CKyNetwork.h"
#include "settings/KYPI_PlatformBase.h"

namespace {

// What the session did with the recording writers, across all of them.
struct Calls {
  std::vector<std::string> made;     // volume name of every writer the factory made
  std::vector<std::string> opened;   // volume name of every open
  std::vector<std::string> closed;   // volume name of every close
  std::vector<std::string> configs;  // "volume=file" of every SetDeviceConfigFile seen at close
  std::string written;               // every byte written, in order
  int openResult = 1;                // what open answers
  int writeResult = 1;               // what write answers
  bool noMemory = false;             // the factory has no memory for a writer (std::bad_alloc)
};

class RecordingVolume : public KYVIRestoreVolume {
 public:
  RecordingVolume(QXFileHeader* header, KYVIVolumeUnixFactory* factory, Calls& calls)
      : KYVIRestoreVolume(header, factory, "/dev/kytest-" + std::string(header->h_filename)),
        m_calls(calls),
        m_name(header->h_filename) {}
  int openObject() override {
    m_calls.opened.push_back(m_name);
    return m_calls.openResult;
  }
  int writeData(void* data, int length) override {
    m_calls.written.append(static_cast<char*>(data), static_cast<std::size_t>(length));
    return m_calls.writeResult;
  }
  int closeObject() override {
    m_calls.closed.push_back(m_name);
    return 1;
  }

 private:
  Calls& m_calls;      // shared record
  std::string m_name;  // the volume it was made for
};

class RecordingFactory : public KYVIVolumeUnixFactory {
 public:
  explicit RecordingFactory(Calls& calls)
      : KYVIVolumeUnixFactory(sourceTable(), 1, m_noDestination, 0x20, {}), m_calls(calls) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* header, unsigned long) override {
    m_calls.made.push_back(header->h_filename);
    if (m_calls.noMemory) throw std::bad_alloc();
    return new RecordingVolume(header, this, m_calls);
  }

 private:
  // The factory takes over a malloc'd table with malloc'd paths, as the session hands it over.
  static FSRSrcPath* sourceTable() {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/vol");
    return table;
  }

  static char m_noDestination[1];  // no destination directory
  Calls& m_calls;                  // shared record
};

char RecordingFactory::m_noDestination[1] = {'\0'};

// Volume-image session with the factory and the controller link a test gives it.
class KYVIRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CKyNetwork::CreatePair(controllerEnd, sessionEnd).IsError());
    ASSERT_EQ(session.setUpForTest(sessionEnd.get(), nullptr, false), 1);
    session.m_initData = new FSRInitData();
    session.m_initData->jobId = 77;
    session.m_initData->destMachine = strdup("kytesthost");
    session.m_factory = new RecordingFactory(calls);
  }

  // A pipeline buffer: the 96-byte header (unused by the handlers) and the payload.
  std::vector<char>& buffer(const void* payload, std::size_t length) {
    m_buffer.assign(PL_BUFFER_HEADER_SIZE, '\0');
    m_buffer.insert(m_buffer.end(), static_cast<const char*>(payload),
                    static_cast<const char*>(payload) + length);
    kyReaderThread.assertOnThread();
    session.m_bufferLength = length;
    return m_buffer;
  }
  int header(const std::string& path, uint64_t mode = 0100600, uint64_t offset = 0) {
    QXFileHeader host;
    host.h_version = 1;
    host.h_mode = mode;
    host.h_offset = offset;
    host.h_size = 1 << 20;
    std::snprintf(host.h_filename, sizeof host.h_filename, "%s", path.c_str());
    host.h_namelen = static_cast<uint32_t>(path.size() + 1);
    QXFileHeader wire;
    ConvertQXFileHeaderByteOrder(&host, &wire);  // the swap is its own inverse
    FSRPreHeader pre;
    std::memset(&pre, 0, sizeof pre);
    kyReaderThread.assertOnThread();
    return session.OnBufferPlFsHdr(buffer(&wire, QX_FILE_HEADER_SIZE).data(), &converted, &pre);
  }
  int data(const std::string& bytes) {
    kyReaderThread.assertOnThread();
    return session.OnBufferPlData(buffer(bytes.data(), bytes.size()).data(),
                                  static_cast<int>(bytes.size()));
  }
  int eof() {
    kyReaderThread.assertOnThread();
    return session.OnBufferPlFsEof(buffer("", 0).data(), &converted);
  }
  // Forgets the job's failure, for the next case of a table.
  void clearFailure() {
    KyMutexHold hold(session.m_failureLock);
    session.m_jobFailureReason[0] = '\0';
  }
  // The message types the session sent to the controller so far.
  std::vector<uint32_t> controllerTypes() {
    std::vector<uint32_t> types;
    for (;;) {
      uint32_t type = 0;
      std::vector<char> body;
      bool retry = false;
      if (controllerEnd->ReceiveFrame(&type, body, 1, retry).IsError()) break;
      types.push_back(type);
    }
    return types;
  }
  static std::vector<KyJournalRecord> eventsWithId(unsigned int id) {
    std::vector<KyJournalRecord> out;
    for (const KyJournalRecord& r : KyJournal::recordsOf(KY_JOURNAL_EVENTS, "event")) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }

  KyTestEnv env{2};                           // private settings, journals
  std::unique_ptr<CKyNetwork> controllerEnd;  // what the controller receives
  std::unique_ptr<CKyNetwork> sessionEnd;     // the session's end
  Calls calls;                                // what the writers saw
  KYVIRestore session;                        // the session under test
  QXFileHeader converted;                     // the header the handlers convert into
  std::vector<char> m_buffer;                 // the buffer being handed over
};

// Extents of A, A, B, A: each volume opened once, the return to A reuses it; one results line
// per opened volume; the offsets follow the headers.
TEST_F(KYVIRestoreTest, VolumesAreOpenedOnceAndReused) {
  kyReaderThread.assertOnThread();  // this thread is the session's reader
  ASSERT_EQ(header("/vol/a/extent_1000", 0100600, 4096), 1);
  data("aa");
  EXPECT_TRUE(session.isResultLinePending());
  eof();
  ASSERT_EQ(header("/vol/a/extent_2000", 0100600, 8192), 1);
  EXPECT_EQ(static_cast<KYVIRestoreVolume*>(session.m_restoreObject)->getCurrentOffset(), 8192u);
  data("AA");
  eof();
  ASSERT_EQ(header("/vol/b/extent_0"), 1);
  data("bb");
  eof();
  ASSERT_EQ(header("/vol/a/extent_3000", 0100600, 12288), 1);
  EXPECT_FALSE(session.isResultLinePending());
  EXPECT_EQ(static_cast<KYVIRestoreVolume*>(session.m_restoreObject)->getCurrentOffset(), 12288u);
  data("a2");
  eof();

  EXPECT_EQ(calls.made, (std::vector<std::string>{"/vol/a", "/vol/b", "/vol/a"}));
  EXPECT_EQ(calls.opened, (std::vector<std::string>{"/vol/a", "/vol/b"}));
  EXPECT_EQ(calls.written, "aaAAbba2");
  EXPECT_EQ(session.openVolumeCount(), 2u);
  void* found = nullptr;
  EXPECT_TRUE(session.IsExistingVolume("/vol/b", &found));
  EXPECT_NE(found, nullptr);
  EXPECT_FALSE(session.IsExistingVolume("/vol/B", &found));

  session.CloseImageRestore();
  EXPECT_EQ(calls.closed, (std::vector<std::string>{"/vol/a", "/vol/b"}));
  EXPECT_EQ(session.m_restoreObject, nullptr);
  EXPECT_EQ(session.openVolumeCount(), 0u);
}

// The volume an item names, by its path and mode.
TEST_F(KYVIRestoreTest, VolumeNameFromTheItemPath) {
  struct Case {
    const char* path;
    uint64_t mode;
    const char* volume;
  };
  const Case cases[] = {
      {"/v/extent_0", 0100600, "/v"},   // an extent: its parent
      {"/v/extent_0/", 0100600, "/v"},  // one trailing slash ignored
      {"/w", 0x4000, "/w"},             // a bare folder item: the whole name (parse error logged)
      {"/u/y", 0x4000, "/u/y"},         // a bare folder item names itself
      {"/t/extent_0", 0x41ED, "/t"},    // a folder with permission bits names its parent
      {"/", 0100600, ""},               // nothing left: parse error, empty name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    header(c.path, c.mode);
    EXPECT_EQ(session.currentVolumeName(), c.volume);
    EXPECT_STREQ(converted.h_filename, c.volume);
  }
}

// The configuration file is captured, handed to every volume at close, and removed with its
// folder; names that only contain it are extents.
TEST_F(KYVIRestoreTest, BlockDeviceConfigFileIsCapturedAndRemoved) {
  header("/cfg/BlockDeviceConfig.kyf.7z");
  EXPECT_FALSE(session.isCapturing());
  header("/x/BlockDeviceConfig.kyf/BlockDeviceConfig.kyf");
  EXPECT_FALSE(session.isCapturing());
  header("/vol/a/extent_0");
  data("volume");

  header("/dir/BlockDeviceConfig.kyf");
  ASSERT_TRUE(session.isCapturing());
  const std::string file = session.configFilePath();
  const std::string folder =
      KYPI_Base::getMeroviaTempDirectory() + "/" + std::to_string(::getpid());
  EXPECT_EQ(file, folder + "/77_BlockDeviceConfig.kyf");
  EXPECT_EQ(data("1\t/vol/a\t"), 1);
  EXPECT_EQ(data("ext4\n"), 1);
  eof();
  EXPECT_FALSE(session.isCapturing());
  EXPECT_EQ(KyTestEnv::readFile(file), "1\t/vol/a\text4\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The capture left the current volume alone.
  EXPECT_EQ(session.currentVolumeName(), "/vol/a");
  EXPECT_EQ(calls.written, "volume");

  session.CloseImageRestore();
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  EXPECT_NE(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(session.configFilePath().empty());
}

// A volume that cannot be opened: the session's event and pending cause with the destination,
// the job reported failed, the fatal stop, no list entry.
TEST_F(KYVIRestoreTest, VolumeThatCannotBeOpenedStopsTheJob) {
  calls.openResult = 0;
  EXPECT_EQ(header("/vol/a/extent_0"), 0);
  EXPECT_EQ(session.openVolumeCount(), 0u);
  EXPECT_NE(session.m_readTerminate.load(), 0);
  const auto events = eventsWithId(0x2C000006);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].severity, "critical");
  ASSERT_EQ(events[0].args.size(), 1u);
  EXPECT_EQ(events[0].args[0].asText(), "/dev/kytest-/vol/a");
  EXPECT_NE(session.jobFailureReason().find("[/dev/kytest-/vol/a]"), std::string::npos);
}

// The host's close of the volumes after finalize, with a reader that finalize could not join:
// no volume is closed under it, and the job fails saying so. Once the reader has ended, the
// volumes are closed.
TEST_F(KYVIRestoreTest, NoVolumeIsClosedUnderAReaderThatDidNotEnd) {
  EXPECT_EQ(header("/vol/a/extent_0"), 1);
  ASSERT_EQ(session.openVolumeCount(), 1u);
  session.m_readerRunning = 1;
  EXPECT_FALSE(session.CloseImageRestore());
  EXPECT_TRUE(calls.closed.empty());
  EXPECT_EQ(session.openVolumeCount(), 1u);
  EXPECT_EQ(session.jobFailureReason(),
            "Restore: the pipeline reader thread did not end; the volumes it writes were not "
            "closed under it.");
  session.m_readerRunning = 0;
  session.CloseImageRestore();
  EXPECT_EQ(calls.closed, (std::vector<std::string>{"/vol/a"}));
}

// No memory for a new volume's writer, or for the record of a volume just opened: the job fails
// with that cause and stops, and a volume that was opened is closed (put back as it was) before
// it is released, never left open outside the list.
TEST_F(KYVIRestoreTest, NoMemoryForAVolumeFailsTheJobAndLeavesNoVolumeOpen) {
  kyReaderThread.assertOnThread();  // this thread is the session's reader
  struct Row {
    const char* volume;
    bool noWriter;  // the factory cannot make the writer
    bool noRecord;  // the list cannot take the opened volume
    bool opened;    // the volume was opened before the failure
    const char* what;
  };
  const Row rows[] = {
      {"/vol/a", true, false, false, "the volume writer"},
      {"/vol/b", false, true, true, "the record of the open volume"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.volume);
    calls = Calls();
    calls.noMemory = row.noWriter;
    session.m_readTerminate = 0;
    clearFailure();
    KyJournal::clear();
    KYVIRestore::setVolumeRecordFailureForTest(row.noRecord);
    EXPECT_EQ(header(std::string(row.volume) + "/extent_0"), 0);
    KYVIRestore::setVolumeRecordFailureForTest(false);
    const std::vector<std::string> opened =
        row.opened ? std::vector<std::string>{row.volume} : std::vector<std::string>{};
    EXPECT_EQ(calls.opened, opened);
    // Closed as soon as it cannot be listed: its mounts are back and its device is given up.
    EXPECT_EQ(calls.closed, opened);
    EXPECT_EQ(session.openVolumeCount(), 0u);
    EXPECT_EQ(session.m_restoreObject, nullptr);
    EXPECT_NE(session.m_readTerminate.load(), 0);
    EXPECT_EQ(session.jobFailureReason(), std::string("Restore: there was not enough memory for ") +
                                              row.what + " of volume [" + row.volume + "].");
    EXPECT_EQ(eventsWithId(0x1700000B).size(), 1u);
    // What the reader hands over next touches no volume.
    EXPECT_EQ(data("x"), 1);
    EXPECT_TRUE(calls.written.empty());
  }
  session.CloseImageRestore();
  EXPECT_EQ(calls.closed, (std::vector<std::string>{"/vol/b"}));
}

// A failed write: the reason names the volume, its destination and the machine, event
// 0x17000046.
TEST_F(KYVIRestoreTest, WriteFailureIsAFullDestination) {
  header("/vol/a/extent_0");
  calls.writeResult = 0;
  EXPECT_EQ(data("x"), 0);
  EXPECT_NE(session.m_readTerminate.load(), 0);
  const std::string reason = session.jobFailureReason();
  EXPECT_EQ(reason.rfind("Restore: writing volume [/vol/a] onto [/dev/kytest-/vol/a] at offset 0 "
                         "failed",
                         0),
            0u)
      << reason;
  EXPECT_NE(reason.find("on machine [kytesthost]."), std::string::npos) << reason;
  const auto events = eventsWithId(0x17000046);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].args.size(), 2u);
  EXPECT_EQ(events[0].args[1].asText(), "kytesthost");
}

// A payload of the current extent that was lost on its way (damaged, cut: its read failed):
// whatever the reader hands over next, nothing more of that extent is written and the job stops,
// naming the volume and the offset where data went missing.
TEST_F(KYVIRestoreTest, ALostPayloadFailsTheExtentAndWritesNothingMore) {
  kyReaderThread.assertOnThread();        // this thread is the session's reader
  enum class Next { Data, End, Header };  // what the reader hands over after the loss
  const std::pair<const char*, Next> rows[] = {{"more data", Next::Data},
                                               {"the extent's end", Next::End},
                                               {"the next extent's header", Next::Header}};
  for (const auto& [name, next] : rows) {
    SCOPED_TRACE(name);
    calls = Calls();
    session.m_readTerminate = 0;
    clearFailure();
    ASSERT_EQ(header("/vol/a/extent_1000", 0100600, 4096), 1);
    ASSERT_EQ(data("aa"), 1);
    session.dataPayloadLost();
    const int rc = next == Next::Data  ? data("bb")
                   : next == Next::End ? eof()
                                       : header("/vol/b/extent_0");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(data("cc"), 1);  // dropped: the extent has no volume any more
    EXPECT_EQ(calls.written, "aa");
    EXPECT_NE(session.m_readTerminate.load(), 0);
    const std::string reason = session.jobFailureReason();
    EXPECT_NE(reason.find("the data of volume [/vol/a] at offset 4098 did not arrive whole"),
              std::string::npos)
        << reason;
  }
}

// Data and ends of items without a current volume are dropped and count nothing; a header
// shorter than a file header is refused.
TEST_F(KYVIRestoreTest, DataWithoutAVolumeIsDropped) {
  kyReaderThread.assertOnThread();  // this thread is the session's reader
  EXPECT_EQ(data("lost"), 1);
  EXPECT_EQ(eof(), 1);
  EXPECT_TRUE(calls.written.empty());
  const char shortHeader[100] = {0};
  FSRPreHeader pre;
  std::memset(&pre, 0, sizeof pre);
  EXPECT_EQ(
      session.OnBufferPlFsHdr(buffer(shortHeader, sizeof shortHeader).data(), &converted, &pre), 0);
  EXPECT_TRUE(calls.made.empty());
}

// Only the first read error of an item is reported to the controller; each one stops the job.
TEST_F(KYVIRestoreTest, OneErrorReportPerItem) {
  kyReaderThread.assertOnThread();  // this thread is the session's reader
  header("/vol/a/extent_0");
  unsigned char report[PL_READ_ERR_SIZE] = {0};
  session.OnBufferPlFsReadErr(buffer(report, sizeof report).data());
  session.OnBufferPlFsReadErr(buffer(report, sizeof report).data());
  EXPECT_NE(session.m_readTerminate.load(), 0);
  std::vector<uint32_t> types = controllerTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), FSR_MSG_ERROR_REPORT), 1);
}

// Destination paths by id; the close of an archive returns at once when the reader is done.
TEST_F(KYVIRestoreTest, DestinationPathsAndCloseArchive) {
  EXPECT_FALSE(session.OnMsgDestPath(nullptr));
  char first[] = "/dev/first";
  char second[] = "/dev/second";
  FSRDestPath dest;
  dest.destId = 3;
  dest.path = first;
  EXPECT_TRUE(session.OnMsgDestPath(&dest));
  dest.path = second;
  EXPECT_TRUE(session.OnMsgDestPath(&dest));
  EXPECT_EQ(session.m_destPathsById.at(3), "/dev/second");

  session.m_readTerminate = 1;
  EXPECT_TRUE(session.OnMsgCloseArchive());
  session.m_readTerminate = 0;  // no reader running: the close does not wait for one
  EXPECT_TRUE(session.OnMsgCloseArchive());
}

}  // namespace
