// The Windows backup-stream parser: streams cut at every place a chunk boundary can fall, the
// malformed headers it must refuse, and what the restoring subclasses do with each stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KyTestEnv.h"
#include "WinStreamParser.h"
#include "log/LogWriter.h"

namespace {

// One stream of a backup stream, as the test writes it.
struct Stream {
  uint32_t id;
  std::string name;
  std::string content;
};

void putLe(std::string& out, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string header(uint32_t id, uint64_t size, uint32_t nameSize, uint32_t attributes = 0) {
  std::string out;
  putLe(out, id, 4);
  putLe(out, attributes, 4);
  putLe(out, size, 8);
  putLe(out, nameSize, 4);
  return out;
}

std::string encode(const std::vector<Stream>& streams) {
  std::string out;
  for (const Stream& s : streams) {
    out += header(s.id, s.content.size(), static_cast<uint32_t>(s.name.size()));
    out += s.name + s.content;
  }
  return out;
}

// Gathers, per stream id, the content bytes in the order the handlers saw them, and checks that
// every piece arrives at the offset where the previous one ended.
class Recorder : public WinStreamParser {
 public:
  std::map<uint32_t, std::string> content;
  std::map<uint32_t, uint64_t> sizes;
  std::vector<std::string> names;
  int calls = 0;
  bool offsetsInOrder = true;

 private:
  int record(uint32_t id, const char* d, unsigned n, uint64_t size, uint64_t offset) {
    ++calls;
    std::string& got = content[id];
    if (offset == 0) names.emplace_back(getStreamName(), getStreamNameSize());
    // Streams of one id follow one another: the offset restarts at 0 for each.
    if (offset != 0 && offset != pending[id]) offsetsInOrder = false;
    pending[id] = offset + n;
    got.append(d, n);
    sizes[id] = size;
    return 0;
  }
  int handleInvalid(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(0, d, n, s, o);
  }
  int handleData(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(1, d, n, s, o);
  }
  int handleEaData(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(2, d, n, s, o);
  }
  int handleSecurityData(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(3, d, n, s, o);
  }
  int handleAlternateData(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(4, d, n, s, o);
  }
  int handleLink(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(5, d, n, s, o);
  }
  int handlePropertyData(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(6, d, n, s, o);
  }
  int handleObjectId(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(7, d, n, s, o);
  }
  int handleReparseData(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(8, d, n, s, o);
  }
  int handleSparseBlock(const char* d, unsigned n, uint64_t s, uint64_t o) override {
    return record(9, d, n, s, o);
  }
  std::map<uint32_t, uint64_t> pending;
};

// A stream with every kind of piece a real backup carries: a named alternate stream, an empty
// stream, a name of the longest size allowed.
const std::vector<Stream>& sampleStreams() {
  static const std::vector<Stream> streams = {
      {3, "", std::string("\x01\x00\x04\x80security", 12)},
      {1, "", "the main data stream of the file, long enough to be cut many times"},
      {4, std::string(":\0s\0t\0r\0", 8), "alternate"},
      {2, "", ""},
      {6, std::string(MAX_WIN_STREAM_NAME_SIZE, 'n'), "props"},
      {9, "", std::string("\x10\0\0\0\0\0\0\0sparse", 14)},
  };
  return streams;
}

void expectSample(const Recorder& r) {
  EXPECT_TRUE(r.offsetsInOrder);
  EXPECT_EQ(r.content.at(1), sampleStreams()[1].content);
  EXPECT_EQ(r.content.at(3), sampleStreams()[0].content);
  EXPECT_EQ(r.content.at(4), "alternate");
  EXPECT_EQ(r.content.count(2), 0u) << "an empty stream calls no handler";
  EXPECT_EQ(r.content.at(6), "props");
  EXPECT_EQ(r.sizes.at(1), sampleStreams()[1].content.size());
  ASSERT_EQ(r.names.size(), 5u);
  EXPECT_EQ(r.names[2], std::string(":\0s\0t\0r\0", 8));
  EXPECT_EQ(r.names[3], std::string(MAX_WIN_STREAM_NAME_SIZE, 'n'));
}

class WinStreamParserTest : public ::testing::Test {
 protected:
  KyTestEnv env{10};
};

TEST_F(WinStreamParserTest, SameResultWhereverTheStreamIsCut) {
  const std::string bytes = encode(sampleStreams());
  {
    Recorder whole;
    ASSERT_EQ(whole.parse(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    expectSample(whole);
    EXPECT_EQ(whole.getTotal(), bytes.size());
  }
  // Two chunks, cut at every offset: inside headers, names and contents alike.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    Recorder r;
    ASSERT_EQ(r.parse(bytes.data(), static_cast<unsigned>(cut)), 0) << "cut " << cut;
    ASSERT_EQ(r.parse(bytes.data() + cut, static_cast<unsigned>(bytes.size() - cut)), 0)
        << "cut " << cut;
    expectSample(r);
    EXPECT_EQ(r.getTotal(), bytes.size());
  }
  // One byte at a time: every header and every name is cut many times over.
  Recorder bytewise;
  for (char c : bytes) ASSERT_EQ(bytewise.parse(&c, 1), 0);
  expectSample(bytewise);
}

TEST_F(WinStreamParserTest, ContentSplitAcrossChunksKeepsItsOffsets) {
  const std::string bytes = encode({{1, "", "0123456789"}});
  Recorder r;
  ASSERT_EQ(r.parse(bytes.data(), 20 + 3), 0);
  ASSERT_EQ(r.parse(bytes.data() + 23, 7), 0);
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.content.at(1), "0123456789");
  EXPECT_EQ(r.sizes.at(1), 10u);
  EXPECT_TRUE(r.offsetsInOrder);
}

TEST_F(WinStreamParserTest, MalformedHeadersAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    int result;
  };
  const std::vector<Case> cases = {
      {"stream id 9 is the last one", header(9, 1, 0) + "x", 0},
      {"stream id 10", header(10, 1, 0) + "x", -1},
      {"stream id far out of range", header(0xFFFFFFFF, 1, 0) + "x", -1},
      {"name of 256 bytes", header(4, 1, 256) + std::string(256, 'a') + "x", 0},
      {"name of 257 bytes", header(4, 1, 257) + std::string(257, 'a') + "x", -1},
      {"name size near 4 GiB", header(4, 1, 0xFFFFFFF0u) + "x", -1},
      {"valid stream then a bad one", header(1, 2, 0) + "ab" + header(11, 0, 0), -1},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_EQ(r.parse(c.bytes.data(), static_cast<unsigned>(c.bytes.size())), c.result) << c.what;
  }
}

TEST_F(WinStreamParserTest, ContentLongerThanTheChunksIsDeliveredAsItComes) {
  // A content size of 2^40 bytes: nothing is allocated for it, pieces are handed on as they come.
  const std::string head = header(1, 1ull << 40, 0);
  Recorder r;
  ASSERT_EQ(r.parse(head.data(), static_cast<unsigned>(head.size())), 0);
  const std::string piece(4096, 'z');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r.parse(piece.data(), 4096), 0);
  EXPECT_EQ(r.content.at(1).size(), 4u * 4096);
  EXPECT_EQ(r.sizes.at(1), 1ull << 40);
}

TEST_F(WinStreamParserTest, LoggerWritesOneLinePerPiece) {
  LogCapture::clear();
  WinStreamLogger logger;
  const std::string bytes = encode({{1, "", std::string("\x00\x1F\xA0", 3)}});
  ASSERT_EQ(logger.parse(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
  EXPECT_TRUE(LogCapture::contains("Data, thisSize 3, totSize 3, offset 0, 0 1F A0"));
  logger.logName("stream");
  EXPECT_TRUE(LogCapture::contains("*** Name 'stream' ***"));
}

// The file the restoring parser writes into, read back.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(WinStreamParserTest, RestoreWritesDataAndCollectsTheReparseStub) {
  const int fd = ::open(env.path("file").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes =
      encode({{1, "", "file contents"}, {8, "", "reparse-stub"}, {4, ":x", "ignored"}});
  for (size_t cut = 0; cut <= bytes.size(); cut += 3) {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    WinStreamRestore restore;
    restore.setStubdataStreamId(8);
    restore.setHandle(fd);
    ASSERT_EQ(restore.parse(bytes.data(), static_cast<unsigned>(cut)), 0);
    ASSERT_EQ(restore.parse(bytes.data() + cut, static_cast<unsigned>(bytes.size() - cut)), 0);
    EXPECT_FALSE(restore.didWriteFail());
    EXPECT_EQ(readAll(fd), "file contents") << "cut " << cut;
    EXPECT_EQ(std::string(restore.getStubData().begin(), restore.getStubData().end()),
              "reparse-stub");
  }
  ::close(fd);
}

TEST_F(WinStreamParserTest, StubInAnEmptyDataStreamMovesToTheSparseBlock) {
  // The stub was expected in the data stream, which is empty: it travels in the sparse block,
  // after the block's 8-byte start offset.
  const std::string bytes =
      encode({{1, "", ""}, {9, "", std::string("\x00\x10\0\0\0\0\0\0", 8) + "stub-bytes"}});
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    WinStreamRestore restore;
    restore.setStubdataStreamId(1);
    ASSERT_EQ(restore.parse(bytes.data(), static_cast<unsigned>(cut)), 0);
    ASSERT_EQ(restore.parse(bytes.data() + cut, static_cast<unsigned>(bytes.size() - cut)), 0);
    EXPECT_EQ(restore.getStubdataStreamId(), 9u);
    EXPECT_EQ(std::string(restore.getStubData().begin(), restore.getStubData().end()), "stub-bytes")
        << "cut " << cut;
  }
}

// Stub data and reparse data are held only up to their bounds: a stream one byte longer fails
// the parse, names the setting of the bound it passes first, byte by byte, and holds nothing
// past it; parsed whole or one byte at a time, the same bound is named.
TEST_F(WinStreamParserTest, CollectedStreamsStopAtTheirBounds) {
  struct Row {
    const char* what;
    unsigned stubStream;  // the stub data stream id
    std::string bytes;
    uint64_t stubBound;
    uint64_t reparseBound;
    const char* bound;  // the setting named
  };
  const std::vector<Row> rows = {
      {"stub data in the data stream", 1, encode({{1, "", "12345"}}), 4, 6, "nMaxStubDataBytes"},
      {"stub data in the sparse block", 9,
       encode({{1, "", ""}, {9, "", std::string("\x00\x10\0\0\0\0\0\0", 8) + "12345"}}), 4, 6,
       "nMaxStubDataBytes"},
      {"reparse data", 8, encode({{8, "", "1234567"}}), 8, 6, "nMaxReparseDataBytes"},
      {"reparse data held as stub data, whose bound comes first", 8, encode({{8, "", "1234567"}}),
       4, 6, "nMaxStubDataBytes"},
  };
  for (const Row& row : rows) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (bytewise ? ", byte by byte" : ", whole"));
      WinStreamRestore restore;
      restore.setStubdataStreamId(row.stubStream);
      restore.setBounds(row.stubBound, row.reparseBound);
      int result = 0;
      if (bytewise) {
        for (std::size_t i = 0; i < row.bytes.size() && result == 0; ++i) {
          result = restore.parse(row.bytes.data() + i, 1);
        }
      } else {
        result = restore.parse(row.bytes.data(), static_cast<unsigned>(row.bytes.size()));
      }
      EXPECT_LT(result, 0);
      ASSERT_NE(restore.boundPassed(), nullptr);
      EXPECT_STREQ(restore.boundPassed(), row.bound);
      EXPECT_LE(restore.getStubData().size(), row.stubBound);
    }
  }
}

TEST_F(WinStreamParserTest, WriteFailuresAreReported) {
  const std::string bytes = encode({{1, "", "data"}, {8, "", "stub"}});
  {
    // No descriptor: flagged, and the rest of the stream is still walked.
    LogCapture::clear();
    WinStreamRestore restore;
    restore.setStubdataStreamId(8);
    EXPECT_EQ(restore.parse(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    EXPECT_TRUE(restore.didWriteFail());
    EXPECT_EQ(restore.getLastError(), 0xFFFFFFFFu);
    EXPECT_EQ(restore.getStubData().size(), 4u);
    EXPECT_TRUE(LogCapture::contains("unable to write - no handle"));
  }
  {
    // A full device: the parse fails with the device's error.
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "needs /dev/full";
    WinStreamRestore restore;
    restore.setHandle(fd);
    EXPECT_EQ(restore.parse(bytes.data(), static_cast<unsigned>(bytes.size())), -1);
    EXPECT_TRUE(restore.didWriteFail());
    EXPECT_EQ(restore.getLastError(), static_cast<uint32_t>(ENOSPC));
    ::close(fd);
  }
}

TEST_F(WinStreamParserTest, InMemoryRestoreCollectsEachChunksData) {
  const std::string bytes = encode({{3, "", "sec"}, {1, "", "abcdefgh"}});
  WinStreamRestoreFSDM fsdm;
  std::vector<unsigned char> out, all;
  // Each call gives only the data of its own chunk; the position carries over.
  for (size_t at = 0; at < bytes.size(); at += 5) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(5, bytes.size() - at));
    ASSERT_EQ(fsdm.getBackupData(bytes.data() + at, n, out), 0);
    all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_EQ(std::string(all.begin(), all.end()), "abcdefgh");
  const std::string bad = header(12, 0, 0);
  WinStreamRestoreFSDM broken;
  EXPECT_EQ(broken.getBackupData(bad.data(), static_cast<unsigned>(bad.size()), out), -1);
}

}  // namespace
