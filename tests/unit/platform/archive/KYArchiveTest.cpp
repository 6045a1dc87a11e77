// The archive reader against a real storage server on a real socket: what arrives, in which
// order, and how damage and failures reach the reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriter.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "KyStorageFixture.h"
#include "KyTestEnv.h"
#include "PipelineBuffer.h"
#include "archive/KYArchive.h"
#include "messaging/CKyListener.h"
#include "messaging/CKyNetwork.h"

namespace {

// A buffer as the reader handed it over, copied out before it was freed.
struct Got {
  uint32_t type = 0;
  std::string payload;
};

// What one archive item consists of in the test archives.
struct ItemPlan {
  uint64_t offset = 0;      // catalogue offset of the item
  std::size_t buffers = 0;  // buffers of the item (pre-header, header, data..., end of file)
};

// Writes archive file `id` with `count` items (pre-header, header, 0 to 3 data buffers, end
// of file); item i carries i % 4 data buffers of distinct bytes.
std::vector<ItemPlan> writeArchive(const std::string& dir, uint32_t id, int count) {
  kybackup::ArchiveWriterOptions options;
  options.maxArchiveBytes = 0;
  options.firstArchiveFileId = id;
  options.writeCatalogue = false;
  kybackup::ArchiveWriter writer(dir, options);
  std::vector<ItemPlan> plan;
  for (int i = 0; i < count; ++i) {
    const std::string path = "/src/item" + std::to_string(i);
    const int chunks = i % 4;
    std::string data;
    for (int c = 0; c < chunks; ++c)
      data += std::string(1000 + 37 * i + c, static_cast<char>('a' + (i + c) % 26));
    writer.beginItem(path, 0100644, data.size());
    ItemPlan p;
    p.offset = writer.currentOffset();
    writer.appendPreHeader(0, 0, path);
    QXFileHeader h;
    h.h_version = 1;
    h.h_mode = 0100644;
    h.h_size = data.size();
    std::snprintf(h.h_filename, sizeof h.h_filename, "%s", path.c_str());
    h.h_namelen = static_cast<uint32_t>(path.size() + 1);
    writer.appendFileHeader(h);
    std::size_t at = 0;
    for (int c = 0; c < chunks; ++c) {
      const std::size_t n = 1000 + 37 * i + c;
      writer.appendBuffer(PL_DATA, data.data() + at, n);
      at += n;
    }
    writer.appendEof();
    writer.endItem();
    p.buffers = 3 + chunks;
    plan.push_back(p);
  }
  writer.finish();
  return plan;
}

// The stored buffers of item `index`.
std::vector<KyStoredBuffer> itemBuffers(const std::vector<KyStoredBuffer>& all,
                                        const std::vector<ItemPlan>& plan, std::size_t index) {
  std::vector<KyStoredBuffer> out;
  for (const KyStoredBuffer& b : all) {
    if (b.offset >= plan[index].offset &&
        (index + 1 == plan.size() || b.offset < plan[index + 1].offset)) {
      out.push_back(b);
    }
  }
  return out;
}

class KYArchiveTest : public KyTestEnvTest {
 protected:
  void SetUp() override { ASSERT_TRUE(storage.start()); }

  // Opens archive file `id` the way the session does: the reader's open, then the open message
  // with the copy id on the connection it answered, and (`answered`) the storage side's answer
  // that it opened the file, before anything of it.
  CKyNetwork* openArchive(KYArchive& reader, uint64_t id, uint64_t copyPrecedence = 0,
                          bool answered = true) {
    OpenArgs_t args;
    args.archiveFileId = id;
    args.archiveGroup = 4;
    args.copyPrecedence = copyPrecedence;
    OpenRet_t ret;
    EXPECT_EQ(KYARCHIVE_OK, reader.openArchiveFile(&args, &ret));
    EXPECT_NE(nullptr, ret.headSession);
    if (!ret.headSession) return nullptr;
    FSROpenArchive open;
    open.archiveFileId = id;
    open.archiveGroup = 4;
    open.copyId = ret.copyId;
    send(ret.headSession, FSR_MSG_OPEN_ARCHIVE, &open, sizeof open);
    if (answered) expectOpened(reader);
    return ret.headSession;
  }

  static void expectOpened(KYArchive& reader) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      ReadBufRet_t ret;
      ASSERT_EQ(KYARCHIVE_OK, reader.readBuffer(nullptr, &ret));
      if (!ret.buffer) continue;
      EXPECT_EQ(static_cast<unsigned long>(PL_AFILE_OPENED), ret.type);
      FreeBufArgs_t args;
      args.buffer = ret.buffer;
      EXPECT_EQ(KYARCHIVE_OK, reader.freeBuffer(&args, nullptr));
      return;
    }
    ADD_FAILURE() << "no answer to the open in time";
  }

  static void send(CKyNetwork* net, unsigned long type, void* record = nullptr,
                   unsigned long length = 0) {
    kysDatabuf_v2 buffer;
    if (record) buffer.setExternalBuffer(static_cast<char*>(record), length);
    bool retryable = false;
    CZuError e = net->SendXDRMessage(type, &buffer, 0, -1, retryable);
    ASSERT_FALSE(e.IsError()) << e.AsString(2).c_str();
  }

  static void seek(CKyNetwork* net, const std::vector<uint64_t>& offsets) {
    std::vector<FSRSeekArchive> entries(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) entries[i].offset = offsets[i];
    FSRSeekArchiveArray array;
    array.count = static_cast<uint32_t>(entries.size());
    array.entries = entries.data();
    send(net, FSR_MSG_SEEK_TO_OFFSET, &array, 16);
  }

  // Reads buffers until PL_FS_CLOSE_AFILE (included), each copied and freed at once. A failed
  // read is recorded as a buffer of type 0 with the error in its payload and ends the reading.
  static std::vector<Got> readUntilClose(KYArchive& reader) {
    std::vector<Got> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      ReadBufRet_t ret;
      int rc = reader.readBuffer(nullptr, &ret);
      if (rc != KYARCHIVE_OK) {
        got.push_back(Got{0, std::to_string(rc)});
        return got;
      }
      if (!ret.buffer) continue;
      const char* bytes = static_cast<const char*>(ret.buffer);
      got.push_back(Got{static_cast<uint32_t>(ret.type),
                        std::string(bytes + PL_BUFFER_HEADER_SIZE, ret.length)});
      FreeBufArgs_t args;
      args.buffer = ret.buffer;
      EXPECT_EQ(KYARCHIVE_OK, reader.freeBuffer(&args, nullptr));
      if (ret.type == PL_FS_CLOSE_AFILE) return got;
    }
    ADD_FAILURE() << "no PL_FS_CLOSE_AFILE in time";
    return got;
  }

  static void expectSame(const std::vector<KyStoredBuffer>& want, const std::vector<Got>& got,
                         std::size_t at) {
    ASSERT_LE(at + want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i].type, got[at + i].type) << "buffer " << at + i;
      EXPECT_EQ(want[i].payload, got[at + i].payload) << "buffer " << at + i;
    }
  }

  KyStorageFixture storage{env};
};

TEST_F(KYArchiveTest, OpenAndCloseStreamEveryBufferOnceInOrder) {
  writeArchive(storage.dir(), 7, 60);
  const std::vector<KyStoredBuffer> stored = KyReadArchiveFile(storage.archivePath(7));
  KYArchive reader(nullptr, true, "client");
  CKyNetwork* net = openArchive(reader, 7, 3);
  ASSERT_NE(nullptr, net);
  send(net, FSR_MSG_CLOSE_ARCHIVE);
  std::vector<Got> got = readUntilClose(reader);

  ASSERT_EQ(stored.size() + 1, got.size());
  expectSame(stored, got, 0);
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_CLOSE_AFILE), got.back().type);
  EXPECT_EQ(0u, reader.outstandingBuffers());
  EXPECT_EQ(stored.size() + 2, reader.buffersRead());  // the open's answer and the close too
  // The storage side saw the open with the copy id the reader chose.
  std::vector<KyStorageRecord> records = storage.server().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(FSR_MSG_OPEN_ARCHIVE, records[0].type);
  EXPECT_EQ(7u, records[0].archiveFileId);
  EXPECT_EQ(3u, records[0].copyId);
}

TEST_F(KYArchiveTest, FreeingABufferTwiceOrAForeignOneIsRefused) {
  writeArchive(storage.dir(), 1, 2);
  KYArchive reader(nullptr, true, nullptr);
  CKyNetwork* net = openArchive(reader, 1);
  ASSERT_NE(nullptr, net);
  send(net, FSR_MSG_CLOSE_ARCHIVE);
  ReadBufRet_t ret;
  do {
    ASSERT_EQ(KYARCHIVE_OK, reader.readBuffer(nullptr, &ret));
  } while (!ret.buffer);
  FreeBufArgs_t args;
  args.buffer = ret.buffer;
  FreeBufRet_t freed;
  EXPECT_EQ(KYARCHIVE_OK, reader.freeBuffer(&args, &freed));
  EXPECT_EQ(KYARCHIVE_ERR_BAD_BUFFER, reader.freeBuffer(&args, &freed));
  EXPECT_EQ(KYARCHIVE_ERR_BAD_BUFFER, freed.error);
  char foreign[128];
  args.buffer = foreign;
  EXPECT_EQ(KYARCHIVE_ERR_BAD_BUFFER, reader.freeBuffer(&args, nullptr));
}

// The memory a read answers outlives the reader: held, the payloads read as they arrived after
// the reader is gone, that of a buffer never given back too, whether they lie in their buffers
// or where the read-ahead received them.
TEST_F(KYArchiveTest, HeldPayloadsOutliveTheReaderAlsoOfABufferNotGivenBack) {
  struct Held {
    std::shared_ptr<const void> owner;
    const void* payload;
    std::size_t length;
    std::string want;
  };
  uint32_t id = 20;
  for (const bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    writeArchive(storage.dir(), id, 12);
    const std::vector<KyStoredBuffer> stored = KyReadArchiveFile(storage.archivePath(id));
    ASSERT_FALSE(stored.empty());
    auto reader = std::make_unique<KYArchive>(nullptr, true, nullptr);
    reader->setReadAhead(readAhead);
    CKyNetwork* net = openArchive(*reader, id++);
    ASSERT_NE(nullptr, net);
    send(net, FSR_MSG_CLOSE_ARCHIVE);
    std::vector<Held> held;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ReadBufRet_t ret;
      do {
        ASSERT_EQ(KYARCHIVE_OK, reader->readBuffer(nullptr, &ret));
      } while (!ret.buffer);
      ASSERT_EQ(stored[i].type, ret.type) << i;
      held.push_back({ret.owner, ret.payload, ret.length, stored[i].payload});
      if (i + 1 == stored.size()) continue;  // the last one is never given back
      FreeBufArgs_t args;
      args.buffer = ret.buffer;
      ASSERT_EQ(KYARCHIVE_OK, reader->freeBuffer(&args, nullptr));
    }
    EXPECT_EQ(1u, reader->outstandingBuffers());
    reader.reset();

    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(held[i].want,
                std::string(static_cast<const char*>(held[i].payload), held[i].length))
          << i;
    }
  }
}

TEST_F(KYArchiveTest, SeeksStreamTheirItemsInSeekOrderAndMarkersFollowThem) {
  const std::vector<ItemPlan> plan = writeArchive(storage.dir(), 2, 12);
  const std::vector<KyStoredBuffer> stored = KyReadArchiveFile(storage.archivePath(2));
  KYArchive reader(nullptr, true, nullptr);
  CKyNetwork* net = openArchive(reader, 2);
  ASSERT_NE(nullptr, net);
  seek(net, {plan[5].offset, plan[2].offset, plan[11].offset});
  FSRProbeRstHead marker;
  marker.numMsgs = 1;
  marker.flags = 1;
  send(net, FSR_MSG_SEEK_MARKER, &marker, sizeof marker);
  seek(net, {plan[0].offset});
  send(net, FSR_MSG_CLOSE_ARCHIVE);
  std::vector<Got> got = readUntilClose(reader);

  std::size_t at = 0;
  for (std::size_t item : {5u, 2u, 11u}) {
    std::vector<KyStoredBuffer> want = itemBuffers(stored, plan, item);
    ASSERT_EQ(plan[item].buffers, want.size());
    EXPECT_EQ(static_cast<uint32_t>(PL_FS_PREHDR), want.front().type);
    expectSame(want, got, at);
    at += want.size();
  }
  ASSERT_LT(at, got.size());
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_PROBE_REPLY), got[at].type);
  ASSERT_EQ(PL_PROBE_REPLY_SIZE, got[at].payload.size());
  EXPECT_EQ(1u, PlGetU64(got[at].payload.data()));
  EXPECT_EQ(PL_PROBE_REPLY_GRANT, PlGetU64(got[at].payload.data() + 8));
  ++at;
  std::vector<KyStoredBuffer> first = itemBuffers(stored, plan, 0);
  expectSame(first, got, at);
  at += first.size();
  // With seeks the close streams nothing more: it only ends the archive.
  ASSERT_EQ(at + 1, got.size());
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_CLOSE_AFILE), got[at].type);
}

// Damage of an archive file and what the reader sees of it.
struct DamageCase {
  const char* name;
  // Where the damage lies, relative to the damaged item's buffers: which buffer (index in the
  // item) and the byte inside that buffer (from its header start); -1 truncates the file there.
  std::size_t buffer;
  long long byte;
  bool truncate;
  bool laterItemsArrive;  // whole stream: the items after the damaged one still arrive
};

class KYArchiveDamageTest : public KYArchiveTest,
                            public ::testing::WithParamInterface<DamageCase> {};

TEST_P(KYArchiveDamageTest, DamageBecomesAReadErrorNamingTheItem) {
  const DamageCase& c = GetParam();
  const std::vector<ItemPlan> plan = writeArchive(storage.dir(), 3, 8);
  const std::vector<KyStoredBuffer> stored = KyReadArchiveFile(storage.archivePath(3));
  const std::size_t damaged = 3;  // item 3 has 3 data buffers
  const std::vector<KyStoredBuffer> item = itemBuffers(stored, plan, damaged);
  const uint64_t at = item[c.buffer].offset + static_cast<uint64_t>(c.byte);
  if (c.truncate) {
    ASSERT_EQ(0, truncate(storage.archivePath(3).c_str(), static_cast<off_t>(at)));
  } else {
    KyFlipByte(storage.archivePath(3), at);
  }

  for (bool bySeek : {false, true}) {
    SCOPED_TRACE(bySeek ? "seek" : "whole stream");
    KYArchive reader(nullptr, true, nullptr);
    CKyNetwork* net = openArchive(reader, 3);
    ASSERT_NE(nullptr, net);
    if (bySeek) seek(net, {plan[damaged].offset, plan[damaged + 1].offset});
    send(net, FSR_MSG_CLOSE_ARCHIVE);
    std::vector<Got> got = readUntilClose(reader);

    // Up to the damaged buffer everything is as stored; then one read error naming the item.
    std::vector<KyStoredBuffer> before;
    if (!bySeek) {
      for (std::size_t i = 0; i < damaged; ++i) {
        for (const KyStoredBuffer& b : itemBuffers(stored, plan, i)) before.push_back(b);
      }
    }
    for (std::size_t i = 0; i < c.buffer; ++i) before.push_back(item[i]);
    expectSame(before, got, 0);
    ASSERT_LT(before.size(), got.size());
    const Got& error = got[before.size()];
    ASSERT_EQ(static_cast<uint32_t>(PL_FS_READ_ERR), error.type);
    ASSERT_EQ(PL_READ_ERR_SIZE, error.payload.size());
    PipelineReadError e = DecodeReadError(error.payload.data());
    EXPECT_EQ(plan[damaged].offset, e.offset);
    EXPECT_EQ(3u, e.archiveId);
    // Nothing else of the damaged item comes, and never its end of file.
    std::size_t next = before.size() + 1;
    if (c.laterItemsArrive || bySeek) {
      if (c.truncate && bySeek) {
        // The next seek lies beyond the cut: its own read error.
        ASSERT_LT(next, got.size());
        EXPECT_EQ(static_cast<uint32_t>(PL_FS_READ_ERR), got[next].type);
        EXPECT_EQ(plan[damaged + 1].offset, DecodeReadError(got[next].payload.data()).offset);
        ++next;
      } else {
        std::vector<KyStoredBuffer> rest;
        for (std::size_t i = damaged + 1; i < (bySeek ? damaged + 2 : plan.size()); ++i) {
          for (const KyStoredBuffer& b : itemBuffers(stored, plan, i)) rest.push_back(b);
        }
        expectSame(rest, got, next);
        next += rest.size();
      }
    }
    ASSERT_EQ(next + 1, got.size());
    EXPECT_EQ(static_cast<uint32_t>(PL_FS_CLOSE_AFILE), got[next].type);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KYArchiveDamageTest,
                         ::testing::Values(
                             // A flipped payload byte of the second data buffer: CRC mismatch.
                             DamageCase{"PayloadByte", 3, PL_BUFFER_HEADER_SIZE + 10, false, true},
                             // A flipped magic byte of the header buffer: no buffer there at all.
                             DamageCase{"HeaderMagic", 1, 1, false, true},
                             // A flipped length byte of the first data buffer: the payload no
                             // longer matches, and the next header is not where the length points.
                             DamageCase{"LengthByte", 2, 39, false, true},
                             // The file ends inside the second data buffer's payload.
                             DamageCase{"ShortFile", 3, PL_BUFFER_HEADER_SIZE + 5, true, false}),
                         [](const ::testing::TestParamInfo<DamageCase>& p) {
                           return p.param.name;
                         });

TEST_F(KYArchiveTest, MissingArchiveFileIsAReadErrorThenTheClose) {
  KYArchive reader(nullptr, true, nullptr);
  CKyNetwork* net = openArchive(reader, 99, 0, false);
  ASSERT_NE(nullptr, net);
  seek(net, {0});
  send(net, FSR_MSG_CLOSE_ARCHIVE);
  std::vector<Got> got = readUntilClose(reader);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_READ_ERR), got[0].type);
  EXPECT_EQ(99u, DecodeReadError(got[0].payload.data()).archiveId);
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_CLOSE_AFILE), got[1].type);
}

TEST_F(KYArchiveTest, StopEndsTheOpenArchiveOnce) {
  writeArchive(storage.dir(), 4, 3);
  KYArchive reader(nullptr, true, nullptr);
  CKyNetwork* net = openArchive(reader, 4);
  ASSERT_NE(nullptr, net);
  send(net, FSR_MSG_STOP);
  std::vector<Got> got = readUntilClose(reader);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(static_cast<uint32_t>(PL_FS_CLOSE_AFILE), got[0].type);
  // A close after the stop ends nothing more: the keep-alive after it is seen, no buffer comes.
  send(net, FSR_MSG_CLOSE_ARCHIVE);
  send(net, FSR_MSG_KEEPALIVE);
  ASSERT_TRUE(storage.server().waitFor(
      [](const std::vector<KyStorageRecord>& r) {
        return !r.empty() && r.back().type == FSR_MSG_KEEPALIVE;
      },
      10000));
  ReadBufArgs_t shortWait;
  shortWait.waitMilliseconds = 50;
  ReadBufRet_t ret;
  EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&shortWait, &ret));
  EXPECT_EQ(nullptr, ret.buffer);
}

TEST_F(KYArchiveTest, OpenFailsWithoutAReachableServer) {
  struct Case {
    const char* address;  // "[Storage] sAddress", null: not set
    int expected;
  };
  // A port that was free a moment ago: nothing listens there.
  CKyListener probe;
  ASSERT_FALSE(probe.Listen("127.0.0.1", 0).IsError());
  const std::string closedPort = "127.0.0.1:" + std::to_string(probe.GetPort());
  probe.Close();
  const std::vector<Case> cases = {
      {"", KYARCHIVE_ERR_NO_SERVER},
      {"no-port-here", KYARCHIVE_ERR_NO_SERVER},
      {"127.0.0.1:99999", KYARCHIVE_ERR_NO_SERVER},
      {closedPort.c_str(), KYARCHIVE_ERR_CONNECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    env.setSetting("Storage", "sAddress", c.address);
    KYArchive reader(nullptr, true, nullptr);
    OpenArgs_t args;
    OpenRet_t ret;
    EXPECT_EQ(c.expected, reader.openArchiveFile(&args, &ret));
    EXPECT_EQ(nullptr, ret.headSession);
    EXPECT_FALSE(reader.isPipeLineRunning());
    ReadBufRet_t read;
    EXPECT_EQ(KYARCHIVE_ERR_NOT_CONNECTED, reader.readBuffer(nullptr, &read));
  }
}

TEST_F(KYArchiveTest, ServerDeathFailsReadsAndTheNextOpenReconnects) {
  writeArchive(storage.dir(), 5, 20);
  KYArchive reader(nullptr, true, nullptr);
  storage.server().cutAfterBuffers(4);
  CKyNetwork* net = openArchive(reader, 5);
  ASSERT_NE(nullptr, net);
  send(net, FSR_MSG_CLOSE_ARCHIVE);
  std::vector<Got> got = readUntilClose(reader);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(0u, got.back().type);
  EXPECT_EQ(std::to_string(KYARCHIVE_ERR_CLOSED), got.back().payload);
  EXPECT_LE(got.size(), 5u);
  EXPECT_FALSE(reader.isPipeLineRunning());
  // The old connection object stays usable for the session's sends, which now fail cleanly.
  bool retryable = false;
  EXPECT_TRUE(net->SendXDRMessage(FSR_MSG_KEEPALIVE, nullptr, 0, -1, retryable).IsError());

  storage.server().cutAfterBuffers(-1);
  CKyNetwork* again = openArchive(reader, 5);
  ASSERT_NE(nullptr, again);
  EXPECT_NE(net, again);
  EXPECT_TRUE(reader.isPipeLineRunning());
  // The open arrives on a second connection.
  EXPECT_TRUE(storage.server().waitFor(
      [](const std::vector<KyStorageRecord>& r) {
        for (const KyStorageRecord& x : r) {
          if (x.connection == 2 && x.type == FSR_MSG_OPEN_ARCHIVE) return true;
        }
        return false;
      },
      10000));
}

TEST_F(KYArchiveTest, NameOfTheServingStorageServer) {
  KYArchive reader(nullptr, true, nullptr);
  char name[KYARCHIVE_VANTOR_NAME_MAX];
  EXPECT_EQ(1, reader.getCurrentVantor(name));
  EXPECT_EQ(storage.server().address(), name);
  EXPECT_EQ(0, reader.getCurrentVantor(nullptr));
  env.setSetting("Storage", "sAddress", "");
  EXPECT_EQ(0, reader.getCurrentVantor(name));
}

// A hand-made server that sends whatever frames the test wants.
// Each case runs as the reading thread receives the stream itself, and with the read-ahead (a
// thread of the reader receiving ahead of the reads).
class KYArchiveStreamTest : public KyTestEnvTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    reader.setReadAhead(GetParam());
    ASSERT_FALSE(listener.Listen("127.0.0.1", 0).IsError());
    env.setSetting("Storage", "sAddress", "127.0.0.1:" + std::to_string(listener.GetPort()));
    OpenArgs_t args;
    OpenRet_t ret;
    ASSERT_EQ(KYARCHIVE_OK, reader.openArchiveFile(&args, &ret));
    bool retry = false;
    ASSERT_FALSE(listener.Accept(10000, server, retry).IsError());
  }

  static std::vector<unsigned char> buffer(uint32_t type, const std::string& payload) {
    std::vector<unsigned char> b(PL_BUFFER_HEADER_SIZE + payload.size());
    EncodePipelineBufferHeader(type, 0, payload.data(), static_cast<uint32_t>(payload.size()),
                               b.data());
    std::memcpy(b.data() + PL_BUFFER_HEADER_SIZE, payload.data(), payload.size());
    return b;
  }
  void frame(const std::vector<unsigned char>& body, uint32_t type = PL_FRAME_TYPE) {
    ASSERT_FALSE(server->SendFrame(type, body.data(), body.size()).IsError());
  }
  // One read that waits until a buffer or an error comes.
  int readOne(ReadBufRet_t* ret) {
    for (int i = 0; i < 30; ++i) {
      int rc = reader.readBuffer(nullptr, ret);
      if (rc != KYARCHIVE_OK || ret->buffer) return rc;
    }
    return -1;
  }
  // The buffer a read handed out as sent: its header, then its payload from where the read says
  // it lies (after the header, or where the read-ahead received it).
  static std::vector<unsigned char> received(const ReadBufRet_t& ret) {
    std::vector<unsigned char> b(PL_BUFFER_HEADER_SIZE + ret.length);
    std::memcpy(b.data(), ret.buffer, PL_BUFFER_HEADER_SIZE);
    if (ret.length != 0) std::memcpy(b.data() + PL_BUFFER_HEADER_SIZE, ret.payload, ret.length);
    return b;
  }
  void freeIt(ReadBufRet_t& ret) {
    FreeBufArgs_t args;
    args.buffer = ret.buffer;
    EXPECT_EQ(KYARCHIVE_OK, reader.freeBuffer(&args, nullptr));
  }

  CKyListener listener;
  std::unique_ptr<CKyNetwork> server;
  KYArchive reader{nullptr, true, nullptr};
};

TEST_P(KYArchiveStreamTest, DamagedBuffersFailOnlyTheirOwnRead) {
  frame(buffer(PL_DATA, "first"));
  std::vector<unsigned char> badCrc = buffer(PL_DATA, "second");
  badCrc[PL_BUFFER_HEADER_SIZE] ^= 1;
  frame(badCrc);
  std::vector<unsigned char> badMagic = buffer(PL_DATA, "third");
  badMagic[0] = 'X';
  frame(badMagic);
  std::vector<unsigned char> badLength = buffer(PL_DATA, "fourth");
  PlPutU32(badLength.data() + 36, 3);
  frame(badLength);
  frame(buffer(PL_DATA, "other frame type"), 0x18000031);
  frame(buffer(PL_FS_EOF, "fifth"));

  ReadBufRet_t ret;
  ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
  EXPECT_EQ(std::string("first"), std::string(static_cast<char*>(ret.payload), ret.length));
  freeIt(ret);
  EXPECT_EQ(KYARCHIVE_ERR_CRC, readOne(&ret));
  EXPECT_EQ(KYARCHIVE_ERR_CRC, ret.error);
  EXPECT_EQ(nullptr, ret.buffer);
  EXPECT_EQ(KYARCHIVE_ERR_STREAM, readOne(&ret));
  EXPECT_EQ(KYARCHIVE_ERR_STREAM, readOne(&ret));
  // The frame of another type is passed over; the stream is still in step.
  ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
  EXPECT_EQ(static_cast<unsigned long>(PL_FS_EOF), ret.type);
  EXPECT_EQ(5u, ret.length);
  freeIt(ret);
  EXPECT_TRUE(reader.isPipeLineRunning());
  EXPECT_EQ(0u, reader.outstandingBuffers());
}

TEST_P(KYArchiveStreamTest, MalformedFramesBreakTheConnection) {
  // A frame header that announces more than any frame may hold, written raw.
  unsigned char head[8];
  PlPutU32(head, PL_FRAME_TYPE);
  PlPutU32(head + 4, 0x7FFFFFFF);
  ASSERT_EQ(8, ::send(server->GetFd(), head, sizeof head, MSG_NOSIGNAL));
  ReadBufRet_t ret;
  EXPECT_EQ(KYARCHIVE_ERR_STREAM, readOne(&ret));
  EXPECT_FALSE(reader.isPipeLineRunning());
  EXPECT_EQ(KYARCHIVE_ERR_STREAM, reader.readBuffer(nullptr, &ret));
}

TEST_P(KYArchiveStreamTest, APipelineFrameTooShortForAHeaderBreaksTheConnection) {
  frame(std::vector<unsigned char>(20, 0));
  ReadBufRet_t ret;
  EXPECT_EQ(KYARCHIVE_ERR_STREAM, readOne(&ret));
  EXPECT_FALSE(reader.isPipeLineRunning());
}

TEST_P(KYArchiveStreamTest, AReadWaitsBoundedAndABufferMayArriveInPieces) {
  ReadBufArgs_t shortWait;
  shortWait.waitMilliseconds = 20;
  ReadBufRet_t ret;
  EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&shortWait, &ret));
  EXPECT_EQ(nullptr, ret.buffer);

  // Frame header and half of the buffer now; the rest later.
  std::vector<unsigned char> b = buffer(PL_FS_HDR, std::string(500, 'h'));
  unsigned char head[8];
  PlPutU32(head, PL_FRAME_TYPE);
  PlPutU32(head + 4, static_cast<uint32_t>(b.size()));
  ASSERT_EQ(8, ::send(server->GetFd(), head, sizeof head, MSG_NOSIGNAL));
  ASSERT_EQ(300, ::send(server->GetFd(), b.data(), 300, MSG_NOSIGNAL));
  EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&shortWait, &ret));
  EXPECT_EQ(nullptr, ret.buffer);
  ASSERT_EQ(static_cast<ssize_t>(b.size() - 300),
            ::send(server->GetFd(), b.data() + 300, b.size() - 300, MSG_NOSIGNAL));
  ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
  EXPECT_EQ(static_cast<unsigned long>(PL_FS_HDR), ret.type);
  EXPECT_EQ(b, received(ret));
  freeIt(ret);
}

// A read waits for what has not come yet, up to its time: for the first bytes, for the rest of
// a buffer of which a part has been received already, and on after a part it waited for. With
// nothing coming it answers no buffer only once its time has passed.
TEST_P(KYArchiveStreamTest, AReadWaitsItsTimeForBytesStillToCome) {
  std::vector<unsigned char> b = buffer(PL_DATA, std::string(3000, 'w'));
  unsigned char head[8];
  PlPutU32(head, PL_FRAME_TYPE);
  PlPutU32(head + 4, static_cast<uint32_t>(b.size()));
  ReadBufArgs_t longWait;
  longWait.waitMilliseconds = 20000;
  for (const std::size_t early : {std::size_t{0}, std::size_t{8 + 1000}}) {
    std::vector<unsigned char> bytes(sizeof head + b.size());
    std::memcpy(bytes.data(), head, sizeof head);
    std::memcpy(bytes.data() + sizeof head, b.data(), b.size());
    ASSERT_EQ(static_cast<ssize_t>(early),
              ::send(server->GetFd(), bytes.data(), early, MSG_NOSIGNAL));
    // The rest in two parts: the read waits on after a part it has waited for.
    std::thread late([&] {
      const std::size_t half = early + (bytes.size() - early) / 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)::send(server->GetFd(), bytes.data() + early, half - early, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)::send(server->GetFd(), bytes.data() + half, bytes.size() - half, MSG_NOSIGNAL);
    });
    ReadBufRet_t ret;
    EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&longWait, &ret)) << early;
    late.join();
    ASSERT_NE(nullptr, ret.buffer) << "one read takes the buffer that comes within its time";
    EXPECT_EQ(b, received(ret));
    freeIt(ret);
  }

  ReadBufArgs_t shortWait;
  shortWait.waitMilliseconds = 150;
  ReadBufRet_t ret;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&shortWait, &ret));
  EXPECT_EQ(nullptr, ret.buffer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

// Many buffers that arrive together (one send, as the storage server batches them) are taken
// from the stream one by one, whole and in order, whatever their sizes: small ones, a damaged
// one that fails only its own read, and payloads larger than what one receive takes. A peer that
// closes inside a buffer fails the read once the whole buffers before it are out.
TEST_P(KYArchiveStreamTest, BuffersArrivingTogetherComeOutOneByOneAndACutOneFails) {
  std::vector<std::vector<unsigned char>> bodies;
  for (std::size_t i = 0; i < 300; ++i) {
    bodies.push_back(
        buffer(i % 3 == 0 ? PL_FS_HDR : PL_DATA, std::string(i * 7, char('a' + i % 26))));
  }
  bodies[150][PL_BUFFER_HEADER_SIZE] ^= 1;  // damaged payload
  bodies.push_back(buffer(PL_DATA, std::string(12u << 20, 'L')));
  bodies.push_back(buffer(PL_DATA, std::string(100000, 'M')));
  std::vector<CKyNetwork::FrameBody> parts;
  for (const auto& b : bodies) parts.push_back({b.data(), b.size()});
  std::thread sender([&] {
    EXPECT_FALSE(server->SendFrames(PL_FRAME_TYPE, parts.data(), parts.size(), 30).IsError());
    // A last frame cut inside its payload: the frame header and 200 of its bytes, then the end.
    std::vector<unsigned char> cut = buffer(PL_DATA, std::string(1000, 'c'));
    unsigned char head[8];
    PlPutU32(head, PL_FRAME_TYPE);
    PlPutU32(head + 4, static_cast<uint32_t>(cut.size()));
    EXPECT_EQ(8, ::send(server->GetFd(), head, sizeof head, MSG_NOSIGNAL));
    EXPECT_EQ(200, ::send(server->GetFd(), cut.data(), 200, MSG_NOSIGNAL));
    server->Shutdown();
  });
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    ReadBufRet_t ret;
    if (i == 150) {
      EXPECT_EQ(KYARCHIVE_ERR_CRC, readOne(&ret));
      continue;
    }
    ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
    ASSERT_EQ(bodies[i].size() - PL_BUFFER_HEADER_SIZE, ret.length);
    EXPECT_EQ(bodies[i], received(ret));
    freeIt(ret);
  }
  ReadBufRet_t ret;
  EXPECT_EQ(KYARCHIVE_ERR_CLOSED, readOne(&ret));
  EXPECT_EQ(nullptr, ret.buffer);
  EXPECT_FALSE(reader.isPipeLineRunning());
  sender.join();
  EXPECT_EQ(0u, reader.outstandingBuffers());
}

// With the read-ahead, a data payload of up to 1 MiB (a backup's largest data buffer) is read
// where it was received, whole in one of the read-ahead's chunks however the stream came in
// pieces: no copy into the buffer, which holds its header. A larger one, and every payload
// without the read-ahead, comes in the buffer; a damaged one fails its read either way.
TEST_P(KYArchiveStreamTest, DataPayloadsOfUpToAMebibyteAreReadWhereTheyWereReceived) {
  constexpr std::size_t kMiB = 1u << 20;
  const std::vector<std::size_t> sizes = {300, kMiB, 5000, kMiB,     kMiB, kMiB - 1,    kMiB,
                                          70,  kMiB, kMiB, 3 * kMiB, kMiB, 2 * kMiB + 5};
  const std::vector<std::size_t> damaged = {4, 12};
  std::vector<std::vector<unsigned char>> bodies;
  std::vector<unsigned char> stream;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    bodies.push_back(buffer(i == 0 ? PL_FS_HDR : PL_DATA, std::string(sizes[i], char('a' + i))));
    unsigned char head[8];
    PlPutU32(head, PL_FRAME_TYPE);
    PlPutU32(head + 4, static_cast<uint32_t>(bodies.back().size()));
    stream.insert(stream.end(), head, head + sizeof head);
    stream.insert(stream.end(), bodies.back().begin(), bodies.back().end());
  }
  // Damaged on the way: the stream's copy only.
  for (std::size_t d : damaged) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < d; ++i) at += 8 + bodies[i].size();
    stream[at + 8 + PL_BUFFER_HEADER_SIZE + sizes[d] - 1000] ^= 0x20;
  }
  std::thread sender([&] {
    // In pieces that end anywhere in a frame, with pauses that let the receive drain the socket.
    constexpr std::size_t kPiece = 100003;
    for (std::size_t at = 0, n = 0; at < stream.size(); at += kPiece, ++n) {
      const std::size_t k = std::min(kPiece, stream.size() - at);
      ASSERT_EQ(static_cast<ssize_t>(k),
                ::send(server->GetFd(), stream.data() + at, k, MSG_NOSIGNAL));
      if (n % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    ReadBufRet_t ret;
    if (std::find(damaged.begin(), damaged.end(), i) != damaged.end()) {
      EXPECT_EQ(KYARCHIVE_ERR_CRC, readOne(&ret));
      continue;
    }
    ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
    EXPECT_EQ(bodies[i], received(ret));
    const bool inBuffer = ret.payload == static_cast<char*>(ret.buffer) + PL_BUFFER_HEADER_SIZE;
    EXPECT_EQ(GetParam() && i > 0 && sizes[i] <= kMiB, !inBuffer);
    freeIt(ret);
  }
  sender.join();
  EXPECT_EQ(0u, reader.outstandingBuffers());
  EXPECT_TRUE(reader.isPipeLineRunning());
}

// Every read answers the memory its payload lies in: held, the payload stays as sent, read-only
// and where it was, however far the stream goes on and after its buffer was given back. With the
// read-ahead, a data payload lies where it was received as a rule; what a writer can hold so
// stays bounded: past a few dozen MiB of chunks held, payloads come in buffers of their own,
// and once the writer lets go they are read where they arrived again. The reader's own receive,
// which receives into the same memory again, hands every payload out in its buffer. A damaged
// payload fails its read and is never handed out.
TEST_P(KYArchiveStreamTest, AWriterMayHoldWhatAPayloadLiesInAndWhatItHoldsStaysBounded) {
  constexpr std::size_t kHeld = 2000;  // frames read while the writer holds all it was given
  constexpr std::size_t kFrames = kHeld + 400;
  constexpr std::size_t kDamaged = 300;
  auto payloadOf = [](std::size_t i) {
    return std::string(20000 + (i * 37) % 20000, char('a' + i % 26));
  };
  std::vector<std::vector<unsigned char>> bodies;
  for (std::size_t i = 0; i < kFrames; ++i) bodies.push_back(buffer(PL_DATA, payloadOf(i)));
  bodies[kDamaged][PL_BUFFER_HEADER_SIZE + 7] ^= 0x40;
  std::vector<CKyNetwork::FrameBody> parts;
  for (const auto& b : bodies) parts.push_back({b.data(), b.size()});
  std::thread sender([&] {
    EXPECT_FALSE(server->SendFrames(PL_FRAME_TYPE, parts.data(), parts.size(), 60).IsError());
  });

  struct Held {
    std::size_t frame;
    const void* payload;
    std::size_t length;
    std::shared_ptr<const void> owner;
  };
  std::vector<Held> held;
  std::size_t inPlaceBytes = 0;  // held where they arrived, while all is held
  std::size_t inBuffersWhileHeld = 0;
  std::size_t inPlaceAfter = 0;  // read where they arrived once the writer let go
  for (std::size_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    ReadBufRet_t ret;
    if (i == kDamaged) {
      EXPECT_EQ(KYARCHIVE_ERR_CRC, readOne(&ret));
      EXPECT_EQ(nullptr, ret.buffer);
      EXPECT_EQ(static_cast<unsigned long>(PL_DATA), ret.type);
      continue;
    }
    ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
    const std::string payload = payloadOf(i);
    ASSERT_EQ(payload.size(), ret.length);
    ASSERT_EQ(0, std::memcmp(ret.payload, payload.data(), payload.size()));
    ASSERT_NE(nullptr, ret.owner);
    const bool inBuffer = ret.payload == static_cast<char*>(ret.buffer) + PL_BUFFER_HEADER_SIZE;
    if (i < kHeld) {
      if (inBuffer) {
        ++inBuffersWhileHeld;
      } else {
        inPlaceBytes += payload.size();
      }
      held.push_back({i, ret.payload, ret.length, ret.owner});
    } else if (i > kHeld && !inBuffer) {
      ++inPlaceAfter;
    }
    freeIt(ret);
    if (i == kHeld) {
      // Everything held reads as it was sent, then the writer lets go.
      for (const Held& h : held) {
        ASSERT_EQ(0, std::memcmp(h.payload, payloadOf(h.frame).data(), h.length))
            << "frame " << h.frame;
      }
      held.clear();
    }
  }
  sender.join();
  EXPECT_EQ(0u, reader.outstandingBuffers());
  EXPECT_TRUE(reader.isPipeLineRunning());
  if (!GetParam()) {
    EXPECT_EQ(0u, inPlaceBytes + inPlaceAfter) << "payloads outside their buffers";
    return;
  }
  EXPECT_GT(inPlaceBytes, 10u << 20);
  EXPECT_LT(inPlaceBytes, 48u << 20);
  EXPECT_GT(inBuffersWhileHeld, 0u);
  EXPECT_GT(inPlaceAfter, 100u);
}

// A read told not to wait answers at once: with a buffer when one is whole already, with none
// when nothing or only part of a frame is there (the session does the work it kept back then,
// before it reads again with a wait).
TEST_P(KYArchiveStreamTest, AReadThatMustNotWaitAnswersAtOnce) {
  frame(buffer(PL_FS_HDR, "here"));
  frame(buffer(PL_FS_EOF, "here too"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // received, ahead when it is on
  ReadBufArgs_t now;
  now.waitMilliseconds = 0;
  ReadBufRet_t ret;
  for (const char* type : {"header", "end"}) {
    ASSERT_EQ(KYARCHIVE_OK, reader.readBuffer(&now, &ret)) << type;
    ASSERT_NE(nullptr, ret.buffer) << type;
    freeIt(ret);
  }
  const std::vector<unsigned char> part = buffer(PL_DATA, std::string(3000, 'p'));
  for (std::size_t sent : {std::size_t(0), std::size_t(500)}) {
    SCOPED_TRACE(sent);
    if (sent > 0) {
      unsigned char head[8];
      PlPutU32(head, PL_FRAME_TYPE);
      PlPutU32(head + 4, static_cast<uint32_t>(part.size()));
      ASSERT_EQ(8, ::send(server->GetFd(), head, sizeof head, MSG_NOSIGNAL));
      ASSERT_EQ(static_cast<ssize_t>(sent),
                ::send(server->GetFd(), part.data(), sent, MSG_NOSIGNAL));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&now, &ret));
    EXPECT_EQ(nullptr, ret.buffer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  ASSERT_EQ(static_cast<ssize_t>(part.size() - 500),
            ::send(server->GetFd(), part.data() + 500, part.size() - 500, MSG_NOSIGNAL));
  ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
  EXPECT_EQ(part, received(ret));
  freeIt(ret);
}

// The memory a read answers holds its payload as sent for as long as it is held, the buffer
// given back or not, and a payload read where it stands is not copied: every type, whether its
// payload is in the buffer or where it arrived. A damaged payload fails its read, naming its
// type, and hands out nothing.
TEST_P(KYArchiveStreamTest, WhatAPayloadLiesInOutlivesItsBufferAndADamagedOneIsNeverHandedOut) {
  const std::string data(70000, 'd');
  frame(buffer(PL_DATA, data));
  frame(buffer(PL_FS_HDR, "header"));
  std::vector<unsigned char> damaged = buffer(PL_DATA, std::string(5000, 'x'));
  damaged[PL_BUFFER_HEADER_SIZE + 4000] ^= 0x10;
  frame(damaged);
  frame(buffer(PL_DATA, "after"));

  struct Case {
    unsigned long type;
    std::string payload;
  };
  const Case cases[] = {{PL_DATA, data}, {PL_FS_HDR, "header"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    ReadBufRet_t ret;
    ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
    EXPECT_EQ(c.type, ret.type);
    ASSERT_EQ(c.payload.size(), ret.length);
    ASSERT_NE(nullptr, ret.owner);
    const bool inBuffer = ret.payload == static_cast<char*>(ret.buffer) + PL_BUFFER_HEADER_SIZE;
    EXPECT_EQ(!(GetParam() && c.type == PL_DATA), inBuffer);
    std::shared_ptr<const void> owner = ret.owner;
    const void* payload = ret.payload;
    freeIt(ret);
    ret = ReadBufRet_t();
    EXPECT_EQ(0, std::memcmp(payload, c.payload.data(), c.payload.size()));
  }

  ReadBufRet_t ret;
  EXPECT_EQ(KYARCHIVE_ERR_CRC, readOne(&ret));
  EXPECT_EQ(nullptr, ret.buffer);
  EXPECT_EQ(nullptr, ret.owner);
  EXPECT_EQ(static_cast<unsigned long>(PL_DATA), ret.type);
  ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
  EXPECT_EQ(std::string("after"), std::string(static_cast<char*>(ret.payload), ret.length));
  freeIt(ret);
  EXPECT_TRUE(reader.isPipeLineRunning());
  EXPECT_EQ(0u, reader.outstandingBuffers());
}

// A buffer given back is read into again only once nothing holds it: a payload kept past its
// buffer's return stays as sent while the buffers after it, of the same sizes, are read, and a
// buffer read into again carries nothing of the one before it.
TEST_P(KYArchiveStreamTest, ABufferGivenBackIsReadIntoAgainOnlyOnceNothingHoldsIt) {
  struct Row {
    uint32_t type;
    std::string payload;
    bool kept;  // its payload is held past the buffer's return
  };
  const Row rows[] = {
      {PL_FS_HDR, "first header", true},    // held: the next ones must not take its memory
      {PL_FS_HDR, "other header", false},   // the same size as the held one
      {PL_FS_HDR, "third header", false},   // may take the memory of the one before
      {PL_FS_HDR, "short", false},          // shorter, in a buffer that held a longer one
      {PL_DATA, "kept data", true},         // a data payload held
      {PL_FS_HDR, "a header again", false}  // after it, longer again
  };
  for (const Row& row : rows) frame(buffer(row.type, row.payload));
  struct Held {
    std::shared_ptr<const void> owner;
    const void* payload;
    std::string as;
  };
  std::vector<Held> held;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    ReadBufRet_t ret;
    ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
    EXPECT_EQ(buffer(row.type, row.payload), received(ret));
    if (row.kept) held.push_back(Held{ret.owner, ret.payload, row.payload});
    freeIt(ret);
  }
  for (const Held& h : held) {
    SCOPED_TRACE(h.as);
    EXPECT_EQ(0, std::memcmp(h.payload, h.as.data(), h.as.size()));
  }
  EXPECT_EQ(0u, reader.outstandingBuffers());
}

// A payload arriving over several reads, split inside its header or its payload, larger than
// the read-ahead's chunk or not, is handed out whole; one cut by the connection's end fails its
// read, naming its type.
TEST_P(KYArchiveStreamTest, APayloadInPiecesIsHandedOutWholeAndACutOneFails) {
  ReadBufArgs_t shortWait;
  shortWait.waitMilliseconds = 20;
  auto sendRaw = [this](const std::vector<unsigned char>& b, std::size_t from, std::size_t to,
                        bool withFrameHeader) {
    if (withFrameHeader) {
      unsigned char head[8];
      PlPutU32(head, PL_FRAME_TYPE);
      PlPutU32(head + 4, static_cast<uint32_t>(b.size()));
      ASSERT_EQ(8, ::send(server->GetFd(), head, sizeof head, MSG_NOSIGNAL));
    }
    ASSERT_EQ(static_cast<ssize_t>(to - from),
              ::send(server->GetFd(), b.data() + from, to - from, MSG_NOSIGNAL));
  };
  const std::size_t large = 3u << 19;
  for (std::size_t size : {std::size_t(3000), large}) {
    SCOPED_TRACE(size);
    const std::vector<unsigned char> b = buffer(PL_DATA, std::string(size, 'a'));
    ReadBufRet_t ret;
    sendRaw(b, 0, 50, true);
    EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&shortWait, &ret));
    EXPECT_EQ(nullptr, ret.buffer);
    sendRaw(b, 50, 2000, false);
    EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&shortWait, &ret));
    EXPECT_EQ(nullptr, ret.buffer);
    std::thread rest([&] { sendRaw(b, 2000, b.size(), false); });
    ASSERT_EQ(KYARCHIVE_OK, readOne(&ret));
    rest.join();
    EXPECT_EQ(b, received(ret));
    freeIt(ret);
  }
  EXPECT_TRUE(reader.isPipeLineRunning());

  // Cut by the server's end in the middle of the payload.
  const std::vector<unsigned char> b3 = buffer(PL_DATA, std::string(large, 'c'));
  ReadBufRet_t ret;
  sendRaw(b3, 0, 1500, true);
  EXPECT_EQ(KYARCHIVE_OK, reader.readBuffer(&shortWait, &ret));
  server->Shutdown();
  EXPECT_EQ(KYARCHIVE_ERR_CLOSED, readOne(&ret));
  EXPECT_EQ(nullptr, ret.buffer);
  EXPECT_EQ(static_cast<unsigned long>(PL_DATA), ret.type);
  EXPECT_EQ(0u, reader.outstandingBuffers());
}

INSTANTIATE_TEST_SUITE_P(Receive, KYArchiveStreamTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& receive) {
                           return receive.param ? "ReadAhead" : "OnTheReadingThread";
                         });

TEST(KYArchiveOptions, OptionsAccumulateAndTheConsumerIdIsNeverZero) {
  KYArchive reader(nullptr, true, nullptr);
  reader.setOptions(2);
  reader.setOptions(4);
  EXPECT_EQ(6u, reader.getOptions());
  EXPECT_EQ(1, reader.GetResourceConsumerId());
  reader.SetSequenceNumber(77);
  EXPECT_EQ(77, reader.GetResourceConsumerId());
  reader.SetReaderId(9);
  EXPECT_EQ(9, reader.getReaderId());
  EXPECT_EQ(0, reader.PreOpenArchiveFile(nullptr));
  FSRPreOpenArchive pre;
  pre.archiveFileType = 1;
  EXPECT_EQ(1, reader.PreOpenArchiveFile(&pre));
}

}  // namespace
