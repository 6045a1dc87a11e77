// Incremental parser of the byte stream that the Windows backup interface writes for a file: a
// sequence of streams, each a 20-byte header (little-endian stream id, attributes, content size,
// name size), the stream's name and its content, with no padding between streams.
//
// The restore pipeline hands the stream over in chunks cut anywhere, even inside a header or a
// name: the parser keeps its place between `parse` calls and gives each piece of content to the
// handler of its stream id. A parser serves one backup stream from its first byte to its last and
// is not used again after an error. Parsers and their subclasses run on the reader thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/QXFile.h"
#include "log/TDebuggable.h"

// Longest stream name accepted, in bytes.
constexpr unsigned MAX_WIN_STREAM_NAME_SIZE = 256;

class WinStreamParser : public TDebuggable {
 public:
  // Size of a stream header on the wire.
  static constexpr unsigned kHeaderSize = 20;
  // Highest stream id (sparse block); anything above is an error.
  static constexpr uint32_t kMaxStreamId = 9;

  WinStreamParser();
  ~WinStreamParser() override = default;

  // Back to the first byte of a stream: a header is expected, nothing is pending.
  void reset();

  // Consumes one chunk. 0: the whole chunk was consumed; -1: the stream is malformed or a handler
  // failed (one level-1 log line says why; the parser is then unusable for this stream).
  int parse(const char* data, unsigned length);

  // Reads a header and its name from the start of `data`. Returns the bytes consumed, the whole
  // length when it ended inside the header or the name (the part is kept for the next call), or
  // -1 on a malformed header.
  int parseHeader(const char* data, unsigned length);

  // The stream id whose content carries HSM stub data; -1 (the default) for none.
  void setStubdataStreamId(unsigned id) { m_stubDataStreamId = id; }
  unsigned getStubdataStreamId() const { return m_stubDataStreamId; }

  // Little-endian field readers at any alignment.
  static uint32_t parse_ulong(const char* p);
  static uint64_t parse_ulonglong(const char* p);
  static uint16_t parse_ushort(const char* p);

  // Every byte consumed so far (headers, names and content).
  uint64_t getTotal() const { return m_total; }
  // Whether the bytes so far end exactly after a stream: no header, name or content is cut off.
  bool atStreamBoundary() const {
    return blockSize == 0 && !isDataRemainForStreamId && !isDataRemainForStreamName;
  }
  // The name of the stream whose header was read last (raw bytes, UTF-16 on Windows).
  const char* getStreamName() const { return m_streamName; }
  unsigned getStreamNameSize() const { return m_header.dwStreamNameSize; }

 protected:
  // Content handlers by stream id. Each gets a piece of content, its length, the size of the
  // whole stream's content and the piece's offset in it, and returns a negative value to fail the
  // parse. The defaults ignore the piece.
  virtual int handleInvalid(const char* data, unsigned length, uint64_t streamSize,
                            uint64_t offset);
  virtual int handleData(const char* data, unsigned length, uint64_t streamSize, uint64_t offset);
  virtual int handleEaData(const char* data, unsigned length, uint64_t streamSize, uint64_t offset);
  virtual int handleSecurityData(const char* data, unsigned length, uint64_t streamSize,
                                 uint64_t offset);
  virtual int handleAlternateData(const char* data, unsigned length, uint64_t streamSize,
                                  uint64_t offset);
  virtual int handleLink(const char* data, unsigned length, uint64_t streamSize, uint64_t offset);
  virtual int handlePropertyData(const char* data, unsigned length, uint64_t streamSize,
                                 uint64_t offset);
  virtual int handleObjectId(const char* data, unsigned length, uint64_t streamSize,
                             uint64_t offset);
  virtual int handleReparseData(const char* data, unsigned length, uint64_t streamSize,
                                uint64_t offset);
  virtual int handleSparseBlock(const char* data, unsigned length, uint64_t streamSize,
                                uint64_t offset);

  // Whether this host stores numbers most significant byte first (set by the first parser).
  static bool bigEndian;
  // True until the first parser of the process has looked at the byte order.
  static bool firstTime;

 private:
  // One stream header as decoded.
  struct StreamHeader {
    uint32_t dwStreamId;          // stream kind, 0 to 9
    uint32_t dwStreamAttributes;  // attributes: logged, not interpreted
    uint64_t Size;                // content bytes after the name
    uint32_t dwStreamNameSize;    // name bytes after the header
  };

  int dispatch(uint32_t id, const char* data, unsigned length, uint64_t streamSize,
               uint64_t offset);

  StreamHeader m_header{};                 // the last header read
  char m_streamName[1028];                 // the current stream's name
  uint32_t m_dispatchId = UINT32_MAX;      // stream whose content is delivered; -1: a header is due
  uint64_t blockSize = 0;                  // content size of the current stream; 0: header next
  uint64_t offsetInBlock = 0;              // content of the current stream delivered so far
  uint64_t m_total = 0;                    // every byte consumed
  uint32_t numStreamId = 0;                // bytes of a header cut by a chunk boundary
  char m_partialHeader[kHeaderSize];       // those bytes
  uint32_t numStreamName = 0;              // bytes of a name cut by a chunk boundary
  char m_partialName[1028];                // those bytes
  bool isDataRemainForStreamId = false;    // a partial header waits for the next chunk
  bool isDataRemainForStreamName = false;  // a partial name waits for the next chunk
  unsigned m_stubDataStreamId = UINT32_MAX;  // stream carrying HSM stub data; -1: none
};

// Ignores every stream.
class WinStreamNoOp : public WinStreamParser {
 public:
  WinStreamNoOp();
};

// Logs every piece of every stream at level 1 (for diagnosing streams).
class WinStreamLogger : public WinStreamParser {
 public:
  WinStreamLogger();
  // Logs "*** Name '<name>' ***".
  void logName(const char* name);

 protected:
  int handleInvalid(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleEaData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleSecurityData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleAlternateData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleLink(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handlePropertyData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleObjectId(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleReparseData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleSparseBlock(const char* d, unsigned n, uint64_t s, uint64_t o) override;

 private:
  int logIt(const char* name, const char* data, unsigned length, uint64_t streamSize,
            uint64_t offset);
};

// Writes the main data stream into a descriptor and collects HSM stub data (the reparse stream,
// the data stream or the sparse-block stream, by the stub data stream id).
class WinStreamRestore : public WinStreamParser {
 public:
  WinStreamRestore();

  // The descriptor the data stream goes to (the caller's: never closed here); -1 for none.
  void setHandle(int fd);
  // Whether the last write of the data stream failed, and its error (errno, or 0xFFFFFFFF when
  // there was no descriptor).
  bool didWriteFail() const { return m_writeFailed; }
  uint32_t getLastError() const { return m_lastError; }
  // The stub data collected so far.
  const std::vector<unsigned char>& getStubData() const { return m_stubData; }
  // The most bytes of stub data and of reparse data collected for one item; a stream past its
  // bound fails the parse, and boundPassed() then names the setting of that bound.
  void setBounds(uint64_t stubData, uint64_t reparseData) {
    m_stubBound = stubData;
    m_reparseBound = reparseData;
  }
  const char* boundPassed() const { return m_boundPassed; }

 protected:
  int handleData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleReparseData(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  int handleSparseBlock(const char* d, unsigned n, uint64_t s, uint64_t o) override;
  // Adds to the stub data; false (nothing added, boundPassed set) past the stub-data bound.
  bool appendStub(const char* data, unsigned length);

 private:
  QXFile m_file;                          // writer on the descriptor
  int m_fd = -1;                          // the descriptor; -1: none
  bool m_writeFailed = false;             // the last data write failed
  uint32_t m_lastError = 0;               // its error
  std::vector<unsigned char> m_stubData;  // collected stub data
  uint64_t m_stubBound;                   // most stub-data bytes of one item
  uint64_t m_reparseBound;                // most reparse-data bytes of one item
  uint64_t m_reparseHeld = 0;             // reparse-data bytes taken so far
  const char* m_boundPassed = nullptr;    // setting of the bound a stream passed; null: none
  uint64_t m_sparseSkipUntil = 0;         // content offset below which the sparse stream's
                                          // leading block offset is dropped
};

// Collects the main data stream's bytes in memory, chunk by chunk.
class WinStreamRestoreFSDM : public WinStreamRestore {
 public:
  WinStreamRestoreFSDM();
  // Parses one chunk and gives `out` the data-stream bytes it held. 0: success; -1: the parse
  // failed. The stream position carries over from call to call.
  int getBackupData(const char* data, unsigned length, std::vector<unsigned char>& out);

 protected:
  int handleData(const char* d, unsigned n, uint64_t s, uint64_t o) override;

 private:
  std::vector<unsigned char> m_data;  // data-stream bytes of the current chunk
};
