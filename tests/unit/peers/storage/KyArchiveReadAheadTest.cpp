// The archive file read ahead (KyArchiveFile::ReadAhead::On) against the same file read
// directly, and the storage server's stream of files larger than what is read ahead: damage,
// cut files, seeks and stops that meet buffers already read ahead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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

namespace {

// Writes archive file `id` in `dir`: per item a header and data buffers of the sizes given
// (each byte from the item and its place), then the end of file. The offsets of the items.
std::vector<uint64_t> writeSized(const std::string& dir, uint32_t id,
                                 const std::vector<std::vector<std::size_t>>& items) {
  kybackup::ArchiveWriterOptions options;
  options.maxArchiveBytes = 0;
  options.firstArchiveFileId = id;
  options.writeCatalogue = false;
  kybackup::ArchiveWriter writer(dir, options);
  std::vector<uint64_t> offsets;
  for (std::size_t i = 0; i < items.size(); ++i) {
    writer.beginItem("/s" + std::to_string(i), 0100644, 0);
    offsets.push_back(writer.currentOffset());
    QXFileHeader h;
    std::snprintf(h.h_filename, sizeof h.h_filename, "/s%zu", i);
    writer.appendFileHeader(h);
    for (std::size_t size : items[i]) {
      std::string data(size, '\0');
      for (std::size_t b = 0; b < size; ++b) data[b] = static_cast<char>((b * 7 + i * 13) & 0xFF);
      writer.appendBuffer(PL_DATA, data.data(), data.size());
    }
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
  return offsets;
}

// Items of 1 MiB buffers, with runs of small items and buffers larger than a read-ahead part
// between them: about 20 MiB, more than the read-ahead holds.
std::vector<std::vector<std::size_t>> mixedItems() {
  std::vector<std::vector<std::size_t>> items;
  for (int i = 0; i < 14; ++i) {
    if (i % 4 == 1) {
      for (int s = 0; s < 40; ++s) items.push_back({static_cast<std::size_t>(10 + s * 97)});
    }
    if (i == 6) items.push_back({(5u << 20) / 2, 3});
    items.push_back({1u << 20, 1u << 20, 65536});
  }
  return items;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One read as the caller sees it: status, text, and on Ok the buffer (type, next, bytes' CRC).
std::string describe(KyArchiveFile& file, uint64_t offset, KyArchiveFile::Status st) {
  std::string line = std::to_string(offset) + " " + KyArchiveFile::statusText(st) + " [" +
                     (st == KyArchiveFile::Status::Ok ? std::string() : file.error()) + "]";
  if (st == KyArchiveFile::Status::Ok || st == KyArchiveFile::Status::BadCrc) {
    line += " type " + std::to_string(file.header().type) + " next " +
            std::to_string(file.nextOffset());
  }
  if (st == KyArchiveFile::Status::Ok) {
    line += " bytes " + std::to_string(file.length()) + " crc " +
            std::to_string(Crc32c(file.data(), file.length()));
  } else if (file.data() != nullptr || file.length() != 0) {
    line += " (data left)";
  }
  return line;
}

// Reads the whole file as the server's whole-file stream does: on after a CRC mismatch, past a
// damaged header to the next sound one, to the end or a cut.
std::vector<std::string> readThrough(KyArchiveFile& file) {
  std::vector<std::string> lines;
  uint64_t pos = 0;
  for (int i = 0; i < 100000; ++i) {
    const KyArchiveFile::Status st = file.readAt(pos);
    lines.push_back(describe(file, pos, st));
    if (st == KyArchiveFile::Status::Ok || st == KyArchiveFile::Status::BadCrc) {
      pos = file.nextOffset();
    } else if (st == KyArchiveFile::Status::BadHeader) {
      pos = file.resyncAfter(pos);
    } else {
      break;
    }
  }
  return lines;
}

// Reads the items at `starts` in that order, each up to its end of file or the first failure.
std::vector<std::string> readItems(KyArchiveFile& file, const std::vector<uint64_t>& starts) {
  std::vector<std::string> lines;
  for (uint64_t start : starts) {
    uint64_t pos = start;
    for (int i = 0; i < 100; ++i) {
      const KyArchiveFile::Status st = file.readAt(pos);
      lines.push_back(describe(file, pos, st));
      if (st != KyArchiveFile::Status::Ok || file.header().type == PL_FS_EOF) break;
      pos = file.nextOffset();
    }
  }
  return lines;
}

class KyArchiveReadAheadTest : public KyTestEnvTest {};

// Whatever the read-ahead has read when a buffer is asked for, the answer is the direct read's:
// same status and text, same buffer, in a whole-file read and in item reads by jumps (forward
// near and far, backward, into the middle of a payload), also where the file is damaged or cut.
TEST_F(KyArchiveReadAheadTest, EveryReadGivesWhatADirectReadGives) {
  const std::string dir = env.path("a");
  env.writeFile(dir + "/.keep", "");
  const std::vector<uint64_t> items = writeSized(dir, 1, mixedItems());
  const std::string path = dir + "/1.kyarc";
  const std::vector<KyStoredBuffer> stored = KyReadArchiveFile(path);
  ASSERT_GT(stored.size(), 100u);
  // A 1 MiB buffer in the middle of the file, well after what a first part reads.
  std::size_t mid = stored.size() / 2;
  while (mid < stored.size() && stored[mid].payload.size() != (1u << 20)) ++mid;
  ASSERT_LT(mid, stored.size());
  ASSERT_GT(stored[mid].offset, 8u << 20);

  struct Row {
    const char* name;
    long long flip;  // byte flipped, from the middle buffer's start; -1 none
    long long cut;   // bytes cut from the middle buffer's start on; -1 none
  };
  const std::vector<Row> rows = {
      {"sound", -1, -1},
      {"a damaged payload", PL_BUFFER_HEADER_SIZE + 5, -1},
      {"a damaged header", 1, -1},
      {"a header naming another offset", 9, -1},
      {"cut inside a payload", -1, PL_BUFFER_HEADER_SIZE + 100},
      {"cut inside a header", -1, 40},
  };
  // Item reads: in order, far ahead, backward, the same again, near ahead, a buffer that is not
  // an item's first, an offset inside a payload.
  const std::vector<uint64_t> starts = {items[0],
                                        items[1],
                                        items[40],
                                        items[3],
                                        items[3],
                                        items[4],
                                        items[90],
                                        items[91],
                                        items[93],
                                        items[2],
                                        stored[mid - 1].offset,
                                        stored[mid].offset + PL_BUFFER_HEADER_SIZE + 7};

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(path.c_str());  // the writer never overwrites
    writeSized(dir, 1, mixedItems());
    if (row.flip >= 0) KyFlipByte(path, stored[mid].offset + static_cast<uint64_t>(row.flip));
    if (row.cut >= 0) {
      ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(stored[mid].offset + row.cut)));
    }
    KyArchiveFile direct;
    KyArchiveFile ahead(KyArchiveFile::ReadAhead::On);
    ASSERT_TRUE(direct.open(path));
    ASSERT_TRUE(ahead.open(path));
    const std::vector<std::string> expected = readThrough(direct);
    EXPECT_EQ(expected, readThrough(ahead));
    EXPECT_EQ(readItems(direct, starts), readItems(ahead, starts));
    // Once more from the start on the same object: nothing of the last read is left over.
    EXPECT_EQ(expected, readThrough(ahead));
    if (row.flip < 0 && row.cut < 0) {
      ASSERT_EQ(stored.size() + 1, expected.size());
      EXPECT_NE(std::string::npos, expected.back().find(" end of file ")) << expected.back();
    }
  }
}

// A kept buffer's bytes stay as they were read, where they were read, until releaseKept: while
// the window is refilled and moved on, and while the read-ahead reads on into the parts the kept
// buffers were taken from, in a run through the file and in jumps forward, back and far. The
// buffers are released as the storage server releases them, once two stores hold them.
TEST_F(KyArchiveReadAheadTest, KeptBuffersStayUntilReleased) {
  const std::string dir = env.path("k");
  env.writeFile(dir + "/.keep", "");
  // Small items over more than the read-ahead holds, a few large buffers between them.
  std::vector<std::vector<std::size_t>> sizes;
  for (std::size_t i = 0; i < 2400; ++i) {
    sizes.push_back({200 + (i * 389) % 2900, 100 + (i * 131) % 700});
    if (i % 600 == 300) sizes.push_back({(1u << 20) + 5});
  }
  const std::vector<uint64_t> items = writeSized(dir, 1, sizes);
  const std::string path = dir + "/1.kyarc";
  const std::string bytes = fileBytes(path);
  ASSERT_GT(bytes.size(), 6u << 20);

  std::vector<uint64_t> everyItem(items.begin(), items.end());
  std::vector<uint64_t> jumps;  // every third item, each block of thirty backwards, then far
  for (std::size_t block = 0; block + 30 <= items.size(); block += 30) {
    for (std::size_t i = block + 30; i > block; i -= 3) jumps.push_back(items[i - 1]);
  }
  jumps.push_back(items[7]);
  jumps.push_back(items[items.size() - 2]);
  jumps.push_back(items[8]);
  struct Row {
    const char* name;
    KyArchiveFile::ReadAhead readAhead;
    const std::vector<uint64_t>* starts;  // the items read, each to its end of file
  };
  const std::vector<Row> rows = {
      {"window, every item", KyArchiveFile::ReadAhead::Off, &everyItem},
      {"window, jumps", KyArchiveFile::ReadAhead::Off, &jumps},
      {"read ahead, every item", KyArchiveFile::ReadAhead::On, &everyItem},
      {"read ahead, jumps", KyArchiveFile::ReadAhead::On, &jumps},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KyArchiveFile file(row.readAhead);
    ASSERT_TRUE(file.open(path));
    struct Kept {
      const unsigned char* data;  // where the file gave it
      uint64_t offset;            // where it lies in the file
      std::size_t length;         // its bytes
    };
    std::vector<Kept> kept;
    std::size_t read = 0;
    std::size_t releases = 0;
    std::size_t changed = 0;
    auto release = [&] {
      for (const Kept& k : kept) {
        if (std::memcmp(k.data, bytes.data() + k.offset, k.length) != 0) ++changed;
      }
      kept.clear();
      file.releaseKept();
      ++releases;
    };
    for (uint64_t start : *row.starts) {
      uint64_t pos = start;
      for (;;) {
        ASSERT_EQ(KyArchiveFile::Status::Ok, file.readAt(pos)) << pos;
        // Every other buffer is kept, so that buffers not kept lie between kept ones.
        if (++read % 2 == 0) {
          file.keep();
          kept.push_back({file.data(), pos, file.length()});
        }
        if (file.keptStores() >= 2) release();
        if (file.header().type == PL_FS_EOF) break;
        pos = file.nextOffset();
      }
    }
    release();
    EXPECT_EQ(0u, changed);
    // The stores were given back along the way, not only at the end.
    EXPECT_GT(releases, 3u);
  }
}

// A read-ahead in progress when the file is closed, or another one opened, never hands on bytes
// of the file it was reading: the other file (the same layout with other bytes, and one item
// more) reads as it does directly, whether or not it gets the same descriptor number.
TEST_F(KyArchiveReadAheadTest, AnotherFileOpenedWhileReadingAheadGivesItsOwnBytes) {
  const std::string dir = env.path("b");
  env.writeFile(dir + "/.keep", "");
  const std::vector<uint64_t> items = writeSized(dir, 1, mixedItems());
  std::vector<std::vector<std::size_t>> longer = mixedItems();
  longer.push_back({1u << 20});
  writeSized(dir, 2, longer);
  std::string other = fileBytes(dir + "/2.kyarc");
  for (const KyStoredBuffer& b : KyReadArchiveFile(dir + "/2.kyarc")) {
    if (b.type != PL_DATA) continue;
    for (std::size_t i = 0; i < b.payload.size(); ++i) {
      other[b.offset + PL_BUFFER_HEADER_SIZE + i] = static_cast<char>(~b.payload[i]);
    }
    const uint32_t crc = Crc32c(other.data() + b.offset + PL_BUFFER_HEADER_SIZE, b.payload.size());
    PlPutU32(reinterpret_cast<unsigned char*>(&other[b.offset + 32]), crc);
  }
  unlink((dir + "/2.kyarc").c_str());
  env.writeFile(dir + "/2.kyarc", other);

  KyArchiveFile direct;
  ASSERT_TRUE(direct.open(dir + "/2.kyarc"));
  const std::vector<std::string> items2 = readItems(direct, {items[0], items[44]});
  const std::vector<std::string> whole2 = readThrough(direct);
  KyArchiveFile ahead(KyArchiveFile::ReadAhead::On);
  struct Row {
    const char* name;
    bool close;        // closed before the other open (otherwise the open itself ends the first)
    bool otherNumber;  // a descriptor opened in between: the other file gets another number
  };
  const std::vector<Row> rows = {
      {"open over open", false, false},
      {"close, then open", true, false},
      {"open over open, another descriptor number", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(ahead.open(dir + "/1.kyarc"));
    // One buffer: the read-ahead is on its way through the next megabytes.
    ASSERT_EQ(KyArchiveFile::Status::Ok, ahead.readAt(items[0]));
    if (row.close) ahead.close();
    const int between = row.otherNumber ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_TRUE(ahead.open(dir + "/2.kyarc"));
    EXPECT_EQ(items2, readItems(ahead, {items[0], items[44]}));
    EXPECT_EQ(whole2, readThrough(ahead));
    if (between >= 0) ::close(between);
  }
}

class KyStorageReadAheadTest : public KyStorageConnectionTest {
 protected:
  void SetUp() override {
    items = writeSized(storage.dir(), 7, mixedItems());
    stored = KyReadArchiveFile(storage.archivePath(7));
    bytes = fileBytes(storage.archivePath(7));
    connect();
  }
  // The open, and the server's answer that it opened the file.
  void open() {
    FSROpenArchive record;
    record.archiveFileId = 7;
    send(FSR_MSG_OPEN_ARCHIVE, &record, sizeof record);
    uint32_t type = 0;
    std::vector<char> body;
    ASSERT_TRUE(receive(type, body));
    EXPECT_EQ("opened", name(body));
  }
  void seek(const std::vector<uint64_t>& offsets) {
    std::vector<FSRSeekArchive> e(offsets.size());
    for (std::size_t i = 0; i < e.size(); ++i) e[i].offset = offsets[i];
    KyStorageConnectionTest::seek(e);
  }
  // One received buffer: the stored bytes it equals ("@offset"), or its type for the server's
  // own ("read error @item", "close"), or what was wrong with it.
  std::string name(const std::vector<char>& body) {
    PipelineBufferHeader h;
    if (body.size() < PL_BUFFER_HEADER_SIZE ||
        DecodePipelineBufferHeader(body.data(), &h) != PipelineHeaderStatus::Ok) {
      return "undecodable";
    }
    if (h.type == PL_FS_CLOSE_AFILE) return "close";
    if (h.type == PL_AFILE_OPENED) return "opened";
    if (h.type == PL_FS_READ_ERR) {
      if (body.size() != PL_BUFFER_HEADER_SIZE + PL_READ_ERR_SIZE) return "short read error";
      return "read error @" +
             std::to_string(DecodeReadError(body.data() + PL_BUFFER_HEADER_SIZE).offset);
    }
    if (h.offset + body.size() > bytes.size() ||
        std::memcmp(body.data(), bytes.data() + h.offset, body.size()) != 0) {
      return "other bytes than stored @" + std::to_string(h.offset);
    }
    return "@" + std::to_string(h.offset);
  }
  // The buffers received up to and including the close.
  std::vector<std::string> untilClose() {
    std::vector<std::string> names;
    for (int i = 0; i < 100000; ++i) {
      uint32_t type = 0;
      std::vector<char> body;
      if (!receive(type, body)) break;
      names.push_back(name(body));
      if (names.back() == "close") break;
    }
    return names;
  }
  // What the stored buffers from `first` to before `end` (indexes) look like received.
  std::vector<std::string> storedNames(std::size_t first, std::size_t end) const {
    std::vector<std::string> names;
    for (std::size_t i = first; i < end; ++i)
      names.push_back("@" + std::to_string(stored[i].offset));
    return names;
  }
  std::size_t indexAt(uint64_t offset) const {
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (stored[i].offset == offset) return i;
    }
    ADD_FAILURE() << "no buffer at " << offset;
    return 0;
  }
  // Buffers of the item at `items[k]`, as received.
  std::vector<std::string> itemNames(std::size_t k) const {
    const std::size_t first = indexAt(items[k]);
    const std::size_t end = k + 1 < items.size() ? indexAt(items[k + 1]) : stored.size();
    return storedNames(first, end);
  }

  std::vector<uint64_t> items;
  std::vector<KyStoredBuffer> stored;
  std::string bytes;  // the archive file as written
};

// A damaged or cut buffer far into the file, met by the read-ahead long before the stream gets
// there, is reported in its place: every buffer before it goes out first, byte for byte, then
// one read error for its item, then (after damage) the items after it.
TEST_F(KyStorageReadAheadTest, DamageMetAheadIsReportedInItsPlace) {
  storage.stop();
  // The second 1 MiB buffer of an item past the middle of the file, and that item.
  std::size_t damaged = stored.size() / 2;
  while (damaged < stored.size() && !(stored[damaged].payload.size() == (1u << 20) &&
                                      stored[damaged - 1].payload.size() == (1u << 20))) {
    ++damaged;
  }
  ASSERT_LT(damaged, stored.size());
  ASSERT_GT(stored[damaged].offset, 12u << 20);
  std::size_t k = 0;
  while (k + 1 < items.size() && items[k + 1] <= stored[damaged].offset) ++k;
  struct Row {
    const char* name;
    bool cut;                // the file is cut inside the buffer (otherwise its payload damaged)
    std::string recordText;  // part of the read error's text
  };
  const std::vector<Row> rows = {
      {"a damaged payload", false, "CRC mismatch"},
      {"a file cut inside a payload", true, ": 4096 of 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(storage.archivePath(7).c_str());
    writeSized(storage.dir(), 7, mixedItems());
    const uint64_t at = stored[damaged].offset + PL_BUFFER_HEADER_SIZE + 4096;
    if (row.cut) {
      ASSERT_EQ(0, truncate(storage.archivePath(7).c_str(), static_cast<off_t>(at)));
    } else {
      KyFlipByte(storage.archivePath(7), at);
    }
    ASSERT_TRUE(storage.start());
    ASSERT_FALSE(CKyNetwork::Connect(storage.server().address(), 5000, session).IsError());

    open();
    send(FSR_MSG_CLOSE_ARCHIVE);
    std::vector<std::string> want = storedNames(0, damaged);
    want.push_back("read error @" + std::to_string(items[k]));
    if (!row.cut) {
      for (std::size_t i = k + 1; i < items.size(); ++i) {
        const std::vector<std::string> item = itemNames(i);
        want.insert(want.end(), item.begin(), item.end());
      }
    }
    want.push_back("close");
    EXPECT_EQ(want, untilClose());
    const std::vector<KyStorageRecord> records = storage.server().records();
    std::size_t errors = 0;
    for (const KyStorageRecord& r : records) {
      if (r.kind != KyStorageRecord::Sent || r.type != PL_FS_READ_ERR) continue;
      ++errors;
      EXPECT_EQ(items[k], r.value);
      EXPECT_NE(std::string::npos, r.text.find(row.recordText)) << r.text;
    }
    EXPECT_EQ(1u, errors);
    storage.stop();
  }
}

// Seeks that leave what was read ahead behind (back, far on, near on) and a stop in the middle
// of an item: each item asked for arrives whole and unchanged, in the order asked, and after the
// stop the connection serves the next open as a fresh one.
TEST_F(KyStorageReadAheadTest, SeeksAndAStopMidStreamGiveExactlyTheItemsAskedFor) {
  open();
  const std::vector<std::size_t> order = {20, 2, 3, 95, 96, 0, 4, 60, 61, 62};
  std::vector<uint64_t> offsets;
  std::vector<std::string> want;
  for (std::size_t k : order) {
    offsets.push_back(items[k]);
    const std::vector<std::string> item = itemNames(k);
    want.insert(want.end(), item.begin(), item.end());
  }
  seek(offsets);
  send(FSR_MSG_CLOSE_ARCHIVE);
  want.push_back("close");
  EXPECT_EQ(want, untilClose());

  // The whole file asked for, then a stop once a few buffers arrived: the read-ahead has parts
  // of the file ready that are never sent.
  open();
  send(FSR_MSG_READ_ALL);
  for (int i = 0; i < 3; ++i) {
    uint32_t type = 0;
    std::vector<char> body;
    ASSERT_TRUE(receive(type, body));
    EXPECT_EQ("@" + std::to_string(stored[static_cast<std::size_t>(i)].offset), name(body));
  }
  send(FSR_MSG_STOP);
  std::vector<std::string> rest = untilClose();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ("close", rest.back());
  rest.pop_back();
  // What came before the close is the stream going on in order, stopped somewhere.
  EXPECT_EQ(storedNames(3, 3 + rest.size()), rest);

  open();
  seek({items[50], items[1]});
  send(FSR_MSG_CLOSE_ARCHIVE);
  want = itemNames(50);
  const std::vector<std::string> second = itemNames(1);
  want.insert(want.end(), second.begin(), second.end());
  want.push_back("close");
  EXPECT_EQ(want, untilClose());
}

}  // namespace
