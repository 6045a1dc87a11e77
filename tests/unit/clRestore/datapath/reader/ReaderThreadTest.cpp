// The reader thread against a real storage server: the order in which buffers reach their
// handlers, that every buffer is given back once, the seek credit of a probe reply, the thread's
// end, and the fatal path of a first read failure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ArchiveWriter.h"
#include "FsRestoreArchive.h"
#include "FsRestoreFile.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "KyStorageFixture.h"
#include "ReaderFixture.h"
#include "foundation/KyIds.h"
#include "foundation/KyThread.h"
#include "fs/KyRestoreFs.h"
#include "jobs/KYJobClient.h"

namespace {

// The handlers that ran, by buffer, in order.
class DispatchRecordingSession : public FclRestore {
 public:
  void ProcessPlFsPreHdr(FSRPreHeader* p, QXFileHeader* h) override {
    calls.push_back("PREHDR");
    FclRestore::ProcessPlFsPreHdr(p, h);
  }
  int OnBufferPlFsHdr(void* b, QXFileHeader* h, FSRPreHeader* p) override {
    calls.push_back("HDR");
    return FclRestore::OnBufferPlFsHdr(b, h, p);
  }
  int OnBufferPlData(void* b, int length) override {
    calls.push_back("DATA");
    if (onData) onData();
    return FclRestore::OnBufferPlData(b, length);
  }
  int OnBufferPlFSProbeReply(void* b, int length) override {
    calls.push_back("PROBE");
    return FclRestore::OnBufferPlFSProbeReply(b, length);
  }
  int OnBufferPlFsEof(void* b, QXFileHeader* h) override {
    calls.push_back("EOF");
    return FclRestore::OnBufferPlFsEof(b, h);
  }
  std::vector<std::string> calls;  // written by the reader thread only
  std::function<void()> onData;    // run on the reader thread at each data buffer, if set
};

// Records the thread's ids when the reader ends (after it went back to the agent's ids).
class IdentityFactory : public RecordingFactory {
 public:
  void terminateThread() override {
    idsAtEnd = kyCurrentThreadIds();
    RecordingFactory::terminateThread();
  }
  KyThreadIds idsAtEnd;  // written by the reader thread, read after it was joined
};

std::vector<std::string> linesWith(const std::string& file, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : KyTestEnv::readLines(file)) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

class ReaderThreadTest : public ReaderFixture {
 protected:
  std::unique_ptr<FclRestore> makeSession() override {
    return std::make_unique<DispatchRecordingSession>();
  }
  DispatchRecordingSession& recording() { return static_cast<DispatchRecordingSession&>(*session); }

  // Opens archive file `id` through the session's wrapper as the open-archive handler does and
  // asks for its close at once, so the server streams the whole file and then the close buffer.
  void openAndClose(uint64_t id) {
    session->m_archive = new FsRestoreArchive(nullptr, nullptr, "client");
    OpenArgs_t args;
    args.archiveFileId = id;
    OpenRet_t ret;
    ASSERT_EQ(0, session->m_archive->open(&args, &ret));
    ASSERT_NE(nullptr, ret.headSession);
    FSROpenArchive open;
    open.archiveFileId = id;
    open.copyId = ret.copyId;
    kysDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&open), sizeof open);
    bool retryable = false;
    ASSERT_FALSE(
        ret.headSession->SendXDRMessage(FSR_MSG_OPEN_ARCHIVE, &body, 0, -1, retryable).IsError());
    // The handler takes the storage side's answer before the reader starts.
    ASSERT_EQ(0, session->awaitArchiveOpened());
    kysDatabuf_v2 empty;
    ASSERT_FALSE(
        ret.headSession->SendXDRMessage(FSR_MSG_CLOSE_ARCHIVE, &empty, 0, -1, retryable).IsError());
  }

  // Waits for the reader thread to end; false at the deadline.
  bool readerEnded() {
    return kyEventually([&] { return static_cast<int>(session->m_readerRunning) == 0; }, 30000) &&
           session->m_readerThread->wait(30000);
  }

  // Writes archive file `fileId` on the storage side holding the file /src/a with "hello";
  // `extra` adds buffers to the item after its data.
  void writeHelloArchive(int fileId,
                         const std::function<void(kybackup::ArchiveWriter&)>& extra = {}) {
    kybackup::ArchiveWriterOptions options;
    options.firstArchiveFileId = fileId;
    options.writeCatalogue = false;
    kybackup::ArchiveWriter writer(storageServer.dir(), options);
    writer.beginItem("/src/a", 0100644, 5);
    writer.appendPreHeader(0, 0, "/src/a");
    writer.appendFileHeader(fileHeader("/src/a", 5));
    writer.appendData("hello", 5);
    if (extra) extra(writer);
    writer.appendEof();
    writer.endItem();
    writer.finish();
  }

  KyStorageFixture storageServer{env};
};

TEST_F(ReaderThreadTest, ScriptedArchiveIsDispatchedInOrderAndEveryBufferFreedOnce) {
  ASSERT_TRUE(storageServer.start());
  writeHelloArchive(3, [](kybackup::ArchiveWriter& writer) {
    writer.appendBuffer(400, "x", 1);  // a type this library does not know
    unsigned char reply[PL_PROBE_REPLY_SIZE];
    EncodeProbeReply(9, PL_PROBE_REPLY_GRANT, reply);
    writer.appendBuffer(PL_FS_PROBE_REPLY, reply, sizeof reply);
  });
  const int allowedBefore = session->m_internal->GetSeeksAllowed();
  const int interval = session->m_internal->GetSeekMarkerInterval();
  ASSERT_GT(interval, 0);

  openAndClose(3);
  ASSERT_EQ(session->launchReadPipelineThread(FclRestore::readPipelineStatic), 1);
  ASSERT_TRUE(readerEnded());

  const std::vector<std::string> expected = {"PREHDR", "HDR", "DATA", "PROBE", "EOF"};
  EXPECT_EQ(recording().calls, expected);
  // The open's answer, six buffers of the file and the close, each given back exactly once.
  KYArchive* reader = session->m_archive->reader();
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(8u, reader->buffersRead());
  EXPECT_EQ(0u, reader->outstandingBuffers());
  EXPECT_EQ(allowedBefore + interval, session->m_internal->GetSeeksAllowed());
  EXPECT_EQ(0, static_cast<int>(session->m_readerRunning));
  EXPECT_EQ(1, factory->threadStarts.load());
  EXPECT_EQ(1, factory->threadEnds.load());
  // The item went through the factory to its object; the buffer of a type the restore does not
  // know inside it means it is not whole, so it failed.
  ASSERT_EQ(1u, factory->records.size());
  EXPECT_EQ("/src/a", factory->records[0]->name);
  EXPECT_EQ("hello", factory->records[0]->data);
  EXPECT_EQ(1, factory->records[0]->opens);
  EXPECT_EQ(1, factory->records[0]->closes);
  EXPECT_TRUE(factory->records[0]->deleted);
  EXPECT_EQ(0u, session->m_stats->getNumFilesSucceeded());
  EXPECT_EQ(1u, session->m_stats->getNumFilesFailed());
  // A normal end is not a failure: no stop went to the storage side.
  EXPECT_EQ(0, session->m_jobFailed.load());
}

TEST_F(ReaderThreadTest, FirstReadFailureTakesTheFatalPathOnceAndEndsTheThread) {
  // No archive was opened: the wrapper's first read fails.
  session->m_archive = new FsRestoreArchive(nullptr, nullptr, "client");
  ASSERT_EQ(1, session->m_rstJobClient->init("client", 77));
  session->m_jobClientReady = 1;
  ASSERT_EQ(session->launchReadPipelineThread(FclRestore::readPipelineStatic), 1);
  ASSERT_TRUE(readerEnded());

  EXPECT_EQ(0x1700000Au, factory->getErrCode());
  EXPECT_STREQ(session->m_jobFailureReason,
               "Restore: Failed to get messages from the Vantor. Possible causes: Services down "
               "on Client, Vantor or Bravane, lost network connectivity to Bravane or Vantor, out "
               "of process memory or handles, or corrupted install. Cause: the link to the "
               "storage server failed: no archive is open on a live connection to the storage "
               "server.");
  ASSERT_TRUE(controller->waitForType(FSR_MSG_FATAL_RESTORE_ERROR, 10000));
  EXPECT_EQ(1u, controller->countOf(FSR_MSG_FATAL_RESTORE_ERROR));
  // A message behind the stop: once it arrived, every stop sent before it has too.
  ASSERT_EQ(1, session->sendMsgToRestoreHead(FSR_MSG_READ_ALL));
  ASSERT_TRUE(storage->waitForType(FSR_MSG_READ_ALL, 10000));
  EXPECT_EQ(1u, storage->countOf(FSR_MSG_STOP));
  const auto causes = linesWith(env.jobJournalPath(), "\"call\":\"setPendingCause\"");
  ASSERT_EQ(1u, causes.size());
  EXPECT_NE(causes[0].find("\"idHex\":\"0x1700000A\""), std::string::npos) << causes[0];
  EXPECT_NE(causes[0].find("{\"kind\":11,\"text\":\"\"}"), std::string::npos) << causes[0];
  // The terminate flag of the fatal path ended the loop at the next pass: one failed read.
  EXPECT_EQ(1u, linesWith(env.logPath(), "KYArchive returned read error").size());
  EXPECT_TRUE(linesWith(env.logPath(), "Error while reading from pipeline").empty());
  EXPECT_EQ(1, session->m_jobFailed.load());
  EXPECT_EQ(0, static_cast<int>(session->m_readerRunning));
  EXPECT_EQ(1, factory->threadEnds.load());
}

}  // namespace

// An impersonated reader writes as the restore user while every other thread of the session
// keeps the agent's ids, and it is the agent again when it ends. The process thread (here the
// test) looks at its own ids while the reader holds a data buffer as the restore user.
TEST_F(ReaderThreadTest, TheImpersonatedReaderAloneRunsAsTheRestoreUserAndComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
  ASSERT_TRUE(storageServer.start());
  writeHelloArchive(4);
  auto* identityFactory = new IdentityFactory();
  delete session->m_factory;
  session->m_factory = identityFactory;
  factory = identityFactory;
  const struct passwd savedUser = uPwd;
  uPwd.pw_uid = 4321;
  uPwd.pw_gid = 4322;
  uid_orig = 0;
  gid_orig = 0;
  session->m_impersonating = 1;

  std::mutex lock;
  std::condition_variable wake;
  bool holding = false;
  bool looked = false;
  KyThreadIds readerIds;
  recording().onData = [&] {
    readerIds = kyCurrentThreadIds();
    std::unique_lock<std::mutex> hold(lock);
    holding = true;
    wake.notify_all();
    wake.wait(hold, [&] { return looked; });
  };
  openAndClose(4);
  ASSERT_EQ(session->launchReadPipelineThread(FclRestore::readPipelineStatic), 1);
  KyThreadIds processIds;
  {
    std::unique_lock<std::mutex> hold(lock);
    const bool reached = wake.wait_for(hold, std::chrono::seconds(30), [&] { return holding; });
    processIds = kyCurrentThreadIds();
    looked = true;
    wake.notify_all();
    ASSERT_TRUE(reached) << "the reader never reached the item's data";
  }
  ASSERT_TRUE(readerEnded());
  session->m_impersonating = 0;
  uPwd = savedUser;

  EXPECT_EQ(readerIds.euid, 4321u);
  EXPECT_EQ(readerIds.egid, 4322u);
  EXPECT_EQ(processIds.euid, 0u) << "the process thread ran as the restore user";
  EXPECT_EQ(processIds.egid, 0u) << "the process thread ran with the restore user's group";
  EXPECT_EQ(identityFactory->idsAtEnd.euid, 0u) << "the reader did not come back to the agent";
  EXPECT_EQ(identityFactory->idsAtEnd.egid, 0u);
  EXPECT_EQ(1u, session->m_stats->getNumFilesSucceeded());
}

namespace {

[[noreturn]] void throwNoMemory();

// Every item a plain regular file below `root`, as the Unix factory makes it, so that a small
// one goes to the session's file threads.
class PlainFileFactory : public FsRestoreUnixObjectsFactory {
 public:
  PlainFileFactory(FSRSrcPath* table, const std::string& root, FclRestore* session)
      : FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(""), 0x4, session),
        m_root(root) {}
  FsRestoreObject* createRestoreObject(QXFileHeader* hdr, unsigned long version) override {
    beginItemResult();
    setVersion(version);
    m_fileName = m_root + hdr->h_filename;
    m_fileNameA = m_fileName;
    if (m_throwFor != nullptr && std::strcmp(hdr->h_filename, m_throwFor) == 0) {
      return new FileWithoutMemory(hdr, this);
    }
    return new FsRestoreFile(hdr, this);
  }
  // The item whose data finds no memory: the reader's hand-over of it throws.
  const char* m_throwFor = nullptr;

 private:
  struct FileWithoutMemory : FsRestoreFile {
    using FsRestoreFile::FsRestoreFile;
    bool dataInPlace(const void*, std::size_t, const std::shared_ptr<const void>&) override {
      throwNoMemory();
    }
    int writeData(void*, int) override { throwNoMemory(); }
  };

  int initializeThread() override { return 1; }
  void terminateThread() override {}

 private:
  std::string m_root;  // where items land
};

// Thrown in the reader's loop for lack of memory. The file threads wait (in their first write)
// until it has thrown, so a file handed over is still in their hands when the reader's loop ends.
struct ReadWithoutMemory {
  static void holdWrites(unsigned long long) {
    std::unique_lock<std::mutex> hold(lock());
    wake().wait_for(hold, std::chrono::seconds(10), [] { return thrown(); });
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& wake() {
    static std::condition_variable c;
    return c;
  }
  static bool& thrown() {
    static bool t = false;
    return t;
  }
};

void throwNoMemory() {
  {
    std::lock_guard<std::mutex> hold(ReadWithoutMemory::lock());
    ReadWithoutMemory::thrown() = true;
  }
  ReadWithoutMemory::wake().notify_all();
  throw std::bad_alloc();
}

// An exception in the reader's loop (no memory for an item's data) ends the loop, not its end:
// the files already handed to the file threads are settled with their results, the item cut short
// fails, and the job fails with the exception's cause.
TEST_F(ReaderThreadTest, AnExceptionInTheReadersLoopStillSettlesTheFilesHandedOver) {
  ASSERT_TRUE(storageServer.start());
  const std::string root = env.path("restored");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
  table[0].path = ::strdup("/src");
  delete session->m_factory;
  auto* plain = new PlainFileFactory(table, root, session.get());
  plain->m_throwFor = "/src/second";
  session->m_factory = plain;
  factory = nullptr;
  session->m_setParams->options |= 0x20;  // indexed results
  session->m_rawResultsMode = 1;
  const std::string rawPath = env.path("raw-results.out");
  session->m_rawResultsFile = std::fopen(rawPath.c_str(), "w");
  ASSERT_NE(nullptr, session->m_rawResultsFile);
  {
    kybackup::ArchiveWriterOptions options;
    options.firstArchiveFileId = 5;
    options.writeCatalogue = false;
    kybackup::ArchiveWriter writer(storageServer.dir(), options);
    for (const char* name : {"/src/first", "/src/second"}) {
      writer.beginItem(name, 0100644, 3);
      writer.appendPreHeader(0, 0, name);
      writer.appendFileHeader(fileHeader(name, 3));
      writer.appendData("one", 3);
      writer.appendEof();
      writer.endItem();
    }
    writer.finish();
  }
  openAndClose(5);
  KyFsFaults::SetWriteHook(&ReadWithoutMemory::holdWrites);
  ASSERT_EQ(session->launchReadPipelineThread(FclRestore::readPipelineStatic), 1);
  const bool ended = readerEnded();
  KyFsFaults::SetWriteHook(nullptr);
  ASSERT_TRUE(ended);

  EXPECT_TRUE(ReadWithoutMemory::thrown());
  EXPECT_EQ(KyTestEnv::readFile(root + "/src/first"), "one");
  std::fflush(session->m_rawResultsFile);
  const std::vector<std::string> lines = KyTestEnv::readLines(rawPath);
  ASSERT_EQ(lines.size(), 2u) << "every item has its result";
  EXPECT_EQ(lines[0], root + "/src/first  5");
  EXPECT_EQ(lines[1].find(root + "/src/second  [ "), 0u) << lines[1];
  EXPECT_EQ(1u, session->m_stats->getNumFilesSucceeded());
  EXPECT_EQ(1u, session->m_stats->getNumFilesFailed());
  EXPECT_EQ(session->jobFailureReason(),
            "Restore: the pipeline reader ended on an error: std::bad_alloc.");
  EXPECT_EQ(1, session->m_jobFailed.load());
}

}  // namespace
