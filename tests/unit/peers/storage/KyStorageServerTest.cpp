// The storage server on its own: checking archive files buffer by buffer, what a stop drops, and
// the program form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriter.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "KyArchiveFile.h"
#include "KyStorageFixture.h"
#include "KyStorageServer.h"
#include "KyTestEnv.h"
#include "PipelineBuffer.h"
#include "messaging/CKyNetwork.h"

extern char** environ;

namespace {

// Runs a program (no shell) with its output thrown away; its exit status, or -1.
int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Writes archive file `id` with `items` items of header, `chunks` data buffers of `dataBytes`
// and end of file.
std::vector<uint64_t> writeArchive(const std::string& dir, uint32_t id, int items, int chunks,
                                   std::size_t dataBytes = 10) {
  kybackup::ArchiveWriterOptions options;
  options.maxArchiveBytes = 0;
  options.firstArchiveFileId = id;
  options.writeCatalogue = false;
  kybackup::ArchiveWriter writer(dir, options);
  std::vector<uint64_t> offsets;
  for (int i = 0; i < items; ++i) {
    writer.beginItem("/i" + std::to_string(i), 0100644, 0);
    offsets.push_back(writer.currentOffset());
    QXFileHeader h;
    std::snprintf(h.h_filename, sizeof h.h_filename, "/i%d", i);
    writer.appendFileHeader(h);
    const std::string data(dataBytes, static_cast<char>('a' + i % 26));
    for (int c = 0; c < chunks; ++c) writer.appendBuffer(PL_DATA, data.data(), data.size());
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
  return offsets;
}

class KyArchiveFileTest : public KyTestEnvTest {};

TEST_F(KyArchiveFileTest, EveryReadIsCheckedAndNamesWhatIsWrong) {
  const std::string dir = env.path("a");
  env.writeFile(dir + "/.keep", "");
  writeArchive(dir, 1, 3, 2);
  const std::string path = dir + "/1.kyarc";
  const std::vector<KyStoredBuffer> stored = KyReadArchiveFile(path);
  ASSERT_EQ(12u, stored.size());

  struct Case {
    const char* name;
    std::size_t buffer;  // index of the buffer read
    long long flip;      // byte flipped, relative to that buffer; -1 none
    KyArchiveFile::Status expected;
    const char* text;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"sound", 4, -1, KyArchiveFile::Status::Ok, ""},
      {"payload", 2, PL_BUFFER_HEADER_SIZE + 3, KyArchiveFile::Status::BadCrc, "CRC mismatch"},
      {"magic", 2, 0, KyArchiveFile::Status::BadHeader, "no buffer magic"},
      {"reserved", 2, 20, KyArchiveFile::Status::BadHeader, "damaged buffer header"},
      {"offset", 2, 15, KyArchiveFile::Status::BadHeader, "names offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());  // the writer never overwrites
    writeArchive(dir, 1, 3, 2);
    if (c.flip >= 0) KyFlipByte(path, stored[c.buffer].offset + static_cast<uint64_t>(c.flip));
    KyArchiveFile file;
    ASSERT_TRUE(file.open(path));
    EXPECT_EQ(c.expected, file.readAt(stored[c.buffer].offset));
    EXPECT_NE(std::string::npos, file.error().find(c.text)) << file.error();
    if (c.expected == KyArchiveFile::Status::Ok) {
      EXPECT_EQ(stored[c.buffer].type, file.header().type);
      EXPECT_EQ(stored[c.buffer + 1].offset, file.nextOffset());
    }
    if (c.expected == KyArchiveFile::Status::BadHeader) {
      // The next sound header is the next buffer.
      EXPECT_EQ(stored[c.buffer + 1].offset, file.resyncAfter(stored[c.buffer].offset));
    }
  }

  unlink(path.c_str());
  writeArchive(dir, 1, 3, 2);
  KyArchiveFile file;
  ASSERT_TRUE(file.open(path));
  EXPECT_EQ(KyArchiveFile::Status::End, file.readAt(file.size()));
  EXPECT_EQ(KyArchiveFile::Status::Short, file.readAt(file.size() + 1));
  // Not a buffer boundary: inside a payload.
  EXPECT_EQ(KyArchiveFile::Status::BadHeader,
            file.readAt(stored[1].offset + PL_BUFFER_HEADER_SIZE + 2));
  ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(stored[11].offset + 50)));
  KyArchiveFile cut;
  ASSERT_TRUE(cut.open(path));
  EXPECT_EQ(KyArchiveFile::Status::Short, cut.readAt(stored[11].offset));
  EXPECT_FALSE(cut.open(dir + "/2.kyarc"));
  EXPECT_NE(std::string::npos, cut.error().find("No such file or directory"));
  EXPECT_FALSE(cut.open(dir));
}

// Buffers of every size in a row (headers, small, 64 KiB, larger than any before, over 1 MiB)
// come back whole and unchanged whatever the size of the read before them, in file order and by
// jumps; a payload cut short by the file's end says how much of it there is.
TEST_F(KyArchiveFileTest, BuffersOfMixedSizesReadBackWholeAndACutPayloadIsShort) {
  const std::string dir = env.path("m");
  env.writeFile(dir + "/.keep", "");
  kybackup::ArchiveWriterOptions options;
  options.maxArchiveBytes = 0;
  options.firstArchiveFileId = 1;
  options.writeCatalogue = false;
  {
    kybackup::ArchiveWriter writer(dir, options);
    const std::size_t sizes[] = {10, 65536, 200000, 7, (3u << 20) / 2, 65536, 1};
    int n = 0;
    for (std::size_t size : sizes) {
      writer.beginItem("/m" + std::to_string(n), 0100644, 0);
      QXFileHeader h;
      std::snprintf(h.h_filename, sizeof h.h_filename, "/m%d", n);
      writer.appendFileHeader(h);
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + n) & 0xFF);
      writer.appendBuffer(PL_DATA, data.data(), data.size());
      writer.appendBuffer(PL_DATA, data.data(), data.size() / 2 + 1);
      writer.appendEof();
      writer.endItem();
      ++n;
    }
    writer.finish();
  }
  const std::string path = dir + "/1.kyarc";
  const std::vector<KyStoredBuffer> stored = KyReadArchiveFile(path);
  KyArchiveFile file;
  ASSERT_TRUE(file.open(path));
  uint64_t pos = 0;
  for (const KyStoredBuffer& b : stored) {
    ASSERT_EQ(b.offset, pos);
    ASSERT_EQ(KyArchiveFile::Status::Ok, file.readAt(pos)) << file.error();
    EXPECT_EQ(b.type, file.header().type);
    ASSERT_EQ(PL_BUFFER_HEADER_SIZE + b.payload.size(), file.length());
    EXPECT_EQ(0,
              std::memcmp(b.payload.data(), file.data() + PL_BUFFER_HEADER_SIZE, b.payload.size()))
        << "buffer at " << pos;
    pos = file.nextOffset();
  }
  EXPECT_EQ(KyArchiveFile::Status::End, file.readAt(pos));
  // Backwards and by jumps (seeks to items far apart): the same bytes.
  for (std::size_t k = 0; k < stored.size(); ++k) {
    const KyStoredBuffer& b = stored[k % 2 ? k : stored.size() - 1 - k];
    ASSERT_EQ(KyArchiveFile::Status::Ok, file.readAt(b.offset)) << file.error();
    ASSERT_EQ(PL_BUFFER_HEADER_SIZE + b.payload.size(), file.length());
    EXPECT_EQ(0,
              std::memcmp(b.payload.data(), file.data() + PL_BUFFER_HEADER_SIZE, b.payload.size()))
        << "buffer at " << b.offset;
  }

  // The 1.5 MiB payload, cut 1000 bytes after it begins.
  std::size_t big = 0;
  while (stored[big].payload.size() != (3u << 20) / 2) ++big;
  ASSERT_EQ(0, truncate(path.c_str(),
                        static_cast<off_t>(stored[big].offset + PL_BUFFER_HEADER_SIZE + 1000)));
  KyArchiveFile cut;
  ASSERT_TRUE(cut.open(path));
  ASSERT_EQ(KyArchiveFile::Status::Ok, cut.readAt(stored[big - 1].offset));
  EXPECT_EQ(KyArchiveFile::Status::Short, cut.readAt(stored[big].offset));
  EXPECT_NE(std::string::npos, cut.error().find(": 1000 of 1572864 bytes")) << cut.error();
  EXPECT_EQ(nullptr, cut.data());
  EXPECT_EQ(0u, cut.length());
}

class KyStorageServerTest : public KyStorageConnectionTest {
 protected:
  void SetUp() override {
    // Large data buffers: a stream the test does not read stalls after a few of them.
    offsets = writeArchive(storage.dir(), 6, 30, 3, 65536);
    connect();
  }
  // Seek entries as (offset, flags).
  void seek(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    std::vector<FSRSeekArchive> e(entries.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      e[i].offset = entries[i].first;
      e[i].flags = entries[i].second;
    }
    KyStorageConnectionTest::seek(e);
  }
  // Buffer types up to and including PL_FS_CLOSE_AFILE.
  std::vector<uint32_t> typesUntilClose() {
    std::vector<uint32_t> types;
    for (int i = 0; i < 100000; ++i) {
      uint32_t type = 0;
      std::vector<char> body;
      if (!receive(type, body)) break;
      EXPECT_EQ(PL_FRAME_TYPE, type);
      PipelineBufferHeader h;
      EXPECT_EQ(PipelineHeaderStatus::Ok, DecodePipelineBufferHeader(body.data(), &h));
      types.push_back(h.type);
      if (h.type == PL_FS_CLOSE_AFILE) break;
    }
    return types;
  }

  std::vector<uint64_t> offsets;
};

TEST_F(KyStorageServerTest, AHeldSeekAskedAgainStreamsTheItemOnce) {
  FSROpenArchive open;
  open.archiveFileId = 6;
  send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
  seek({{offsets[4], SEEK_ARCHIVE_PRE_HDR_HOLD}, {offsets[4], 0}, {offsets[4], 0}});
  send(FSR_MSG_CLOSE_ARCHIVE);
  const std::vector<uint32_t> item = {PL_FS_HDR, PL_DATA, PL_DATA, PL_DATA, PL_FS_EOF};
  std::vector<uint32_t> want = {PL_AFILE_OPENED};  // the open's answer
  want.insert(want.end(), item.begin(), item.end());
  want.insert(want.end(), item.begin(), item.end());  // the third entry is a request of its own
  want.push_back(PL_FS_CLOSE_AFILE);
  EXPECT_EQ(want, typesUntilClose());
}

TEST_F(KyStorageServerTest, AStopDropsQueuedSeeksAndEndsTheArchiveOnce) {
  FSROpenArchive open;
  open.archiveFileId = 6;
  send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
  // Many seeks and a marker, then the stop right behind them. The stream stalls on the first
  // items (nothing reads it yet), so the rest of the seeks and the marker are still queued when
  // the stop comes, and are dropped.
  std::vector<std::pair<uint64_t, uint64_t>> many;
  for (int round = 0; round < 200; ++round) {
    for (uint64_t o : offsets) many.push_back({o, 0});
  }
  seek(many);
  FSRProbeRstHead marker;
  marker.numMsgs = 1;
  send(FSR_MSG_SEEK_MARKER, &marker, sizeof marker);
  send(FSR_MSG_STOP);
  const std::vector<uint32_t> types = typesUntilClose();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_CLOSE_AFILE), types.back());
  EXPECT_LT(types.size(), 1000u);
  for (uint32_t t : types) EXPECT_NE(static_cast<uint32_t>(PL_FS_PROBE_REPLY), t);
  // A close after the stop sends nothing more; an archive opened and closed after it without
  // seeks sends none of its items (the job is ending); a new open with seeks works on the same
  // connection.
  send(FSR_MSG_CLOSE_ARCHIVE);
  send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
  send(FSR_MSG_CLOSE_ARCHIVE);
  EXPECT_EQ((std::vector<uint32_t>{PL_AFILE_OPENED, PL_FS_CLOSE_AFILE}), typesUntilClose());
  send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
  seek({{offsets[0], 0}});
  send(FSR_MSG_CLOSE_ARCHIVE);
  EXPECT_EQ((std::vector<uint32_t>{PL_AFILE_OPENED, PL_FS_HDR, PL_DATA, PL_DATA, PL_DATA, PL_FS_EOF,
                                   PL_FS_CLOSE_AFILE}),
            typesUntilClose());
  // The server notes what it sent right after sending it.
  auto closes = [](const std::vector<KyStorageRecord>& records) {
    std::size_t n = 0;
    for (const KyStorageRecord& r : records) {
      if (r.kind == KyStorageRecord::Sent && r.type == PL_FS_CLOSE_AFILE) ++n;
    }
    return n;
  };
  EXPECT_TRUE(storage.server().waitFor(
      [&](const std::vector<KyStorageRecord>& r) { return closes(r) == 3; }, 10000));
  EXPECT_EQ(3u, closes(storage.server().records()));
}

// What a close streams after the open: the whole file when nothing asked for items, nothing
// after a seek array without entries (the session asked for items and wants none of them).
TEST_F(KyStorageServerTest, ACloseStreamsTheWholeFileOnlyWhenNoSeekArrayCame) {
  struct Row {
    const char* name;
    bool emptyArray;      // a seek array without entries between the open and the close
    std::size_t buffers;  // buffers before PL_FS_CLOSE_AFILE
  };
  const std::vector<Row> rows = {
      {"no seek array", false, offsets.size() * 5},
      {"a seek array without entries", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FSROpenArchive open;
    open.archiveFileId = 6;
    send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    if (row.emptyArray) seek({});
    send(FSR_MSG_CLOSE_ARCHIVE);
    const std::vector<uint32_t> types = typesUntilClose();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(PL_AFILE_OPENED), types.front());
    EXPECT_EQ(static_cast<uint32_t>(PL_FS_CLOSE_AFILE), types.back());
    EXPECT_EQ(row.buffers, types.size() - 2);
  }
}

TEST_F(KyStorageServerTest, ANewOpenEndsTheArchiveStillOpen) {
  FSROpenArchive open;
  open.archiveFileId = 6;
  send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
  seek({{offsets[1], 0}});
  send(FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
  EXPECT_EQ((std::vector<uint32_t>{PL_AFILE_OPENED, PL_FS_HDR, PL_DATA, PL_DATA, PL_DATA, PL_FS_EOF,
                                   PL_FS_CLOSE_AFILE}),
            typesUntilClose());
}

TEST(KyStorageProgram, ServesUntilTerminated) {
  KyTestEnv env;
  const std::string dir = env.path("archives");
  env.writeFile(dir + "/.keep", "");
  writeArchive(dir, 3, 2, 1);
  int out[2];
  ASSERT_EQ(0, pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = KYSTORAGE_PROGRAM;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--dir"),
                             const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[256] = {0};
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, lines));
  std::string text(line);
  ASSERT_EQ(0u, text.find("listening on 127.0.0.1:")) << text;
  std::string address = text.substr(std::strlen("listening on "));
  address.erase(address.find_last_not_of('\n') + 1);

  std::unique_ptr<CKyNetwork> session;
  ASSERT_FALSE(CKyNetwork::Connect(address, 5000, session).IsError());
  FSROpenArchive open;
  open.archiveFileId = 3;
  kysDatabuf_v2 buffer;
  buffer.setExternalBuffer(reinterpret_cast<char*>(&open), sizeof open);
  bool retryable = false;
  ASSERT_FALSE(session->SendXDRMessage(FSR_MSG_OPEN_ARCHIVE, &buffer, 0, -1, retryable).IsError());
  ASSERT_FALSE(session->SendXDRMessage(FSR_MSG_CLOSE_ARCHIVE, nullptr, 0, -1, retryable).IsError());
  std::vector<uint32_t> types;
  for (int i = 0; i < 10; ++i) {
    uint32_t type = 0;
    std::vector<char> body;
    bool retry = false;
    ASSERT_FALSE(session->ReceiveFrame(&type, body, 10, retry).IsError());
    PipelineBufferHeader h;
    ASSERT_EQ(PipelineHeaderStatus::Ok, DecodePipelineBufferHeader(body.data(), &h));
    types.push_back(h.type);
    if (h.type == PL_FS_CLOSE_AFILE) break;
  }
  EXPECT_EQ((std::vector<uint32_t>{PL_AFILE_OPENED, PL_FS_HDR, PL_DATA, PL_FS_EOF, PL_FS_HDR,
                                   PL_DATA, PL_FS_EOF, PL_FS_CLOSE_AFILE}),
            types);
  session.reset();
  ASSERT_EQ(0, kill(pid, SIGTERM));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::fclose(lines);
}

TEST(KyStorageProgram, RefusesAFolderThatIsNotThere) {
  EXPECT_EQ(1, runProgram({KYSTORAGE_PROGRAM, "--dir", "/nonexistent/archives"}));
  EXPECT_EQ(2, runProgram({KYSTORAGE_PROGRAM, "--bogus"}));
  EXPECT_EQ(2, runProgram({KYSTORAGE_PROGRAM, "--dir", "/tmp", "--listen", "no-port"}));
}

}  // namespace
