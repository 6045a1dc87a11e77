// KYArchive: the archive reader. It connects to the storage server named in the settings
// ("[Storage] sAddress host:port"), hands the session the storage-side connection (a CKyNetwork
// on the same socket) over which the session sends open, seek, close, stop, keep-alive and seek
// markers, and reads back the pipeline buffers that the server streams on that socket.
//
// Result conventions (each declaration says its own):
//   openArchiveFile, readBuffer, freeBuffer, closePipeline: 0 on success, a KYARCHIVE_ERR_* code
//     (never 0) on failure.
//   PreOpenArchiveFile, getCurrentVantor: 1 on success, 0 on failure.
// Threads: openArchiveFile and PreOpenArchiveFile on the process thread, readBuffer and freeBuffer
// on the reader thread, closePipeline and SendRestorePerfCounters on the host thread; any call
// may overlap another. The connection calls (open, read, close, isPipeLineRunning,
// getCurrentVantor) are serialised, a read holding the connection for at most one second; the
// other calls never wait for a read.
// What travels on the socket is settled in docs/storage.md.
#ifndef KY_PLATFORM_ARCHIVE_KYARCHIVE_H
#define KY_PLATFORM_ARCHIVE_KYARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/KyThreadAnnotations.h"

class CKyNetwork;
class KYJobCtrlClient;
struct FSRPreOpenArchive;

// Error codes of the reader. 0x10000001 is also what the session's wrapper answers when it has
// no reader at all.
constexpr int KYARCHIVE_OK = 0;
constexpr int KYARCHIVE_ERR_NO_READER = 0x10000001;      // no reader could be made (wrapper)
constexpr int KYARCHIVE_ERR_NO_SERVER = 0x10000002;      // no usable "[Storage] sAddress" setting
constexpr int KYARCHIVE_ERR_CONNECT = 0x10000003;        // the storage server cannot be reached
constexpr int KYARCHIVE_ERR_NOT_CONNECTED = 0x10000004;  // no archive is open on a live connection
constexpr int KYARCHIVE_ERR_CLOSED = 0x10000005;         // the server closed the connection
constexpr int KYARCHIVE_ERR_STREAM = 0x10000006;         // malformed stream (header, length)
constexpr int KYARCHIVE_ERR_CRC = 0x10000007;            // a payload arrived damaged
constexpr int KYARCHIVE_ERR_IO = 0x10000008;             // the socket read failed
constexpr int KYARCHIVE_ERR_BAD_BUFFER = 0x10000009;     // freeBuffer of a buffer not handed out
constexpr int KYARCHIVE_ERR_NO_MEMORY = 0x1000000A;      // a buffer could not be allocated
constexpr int KYARCHIVE_ERR_ARGS = 0x1000000B;           // a required argument record is missing

// Room that getCurrentVantor needs in its output.
constexpr std::size_t KYARCHIVE_VANTOR_NAME_MAX = 256;
// Longest wait of one readBuffer call, in milliseconds.
constexpr int KYARCHIVE_READ_WAIT_MAX_MS = 1000;

// Receives the reader's requests to report performance counters.
class CUpdatePerfCounter {
 public:
  virtual ~CUpdatePerfCounter() = default;
  // Called by SendRestorePerfCounters with the reader's performance context (see there).
  virtual void OnUpdatePerfCounter(void* context) = 0;
};

// Arguments of an archive open. The session fills the first six from the open message and the
// init data; the last two keep their constructor values.
struct OpenArgs_t {
  unsigned long long archiveFileId = 0;   // archive file id: names "<id>.kyarc" on the server
  unsigned long long archiveGroup = 0;    // archive group
  unsigned long long appNumber = 0;       // application (subclient) number
  int ostrelId = 2;                       // Ostrel id
  unsigned long long copyPrecedence = 0;  // copy precedence asked for (0: any copy)
  long long jobId = 0;                    // job id
  std::string text;                       // not used by this reader
  unsigned long long value = 0;           // not used by this reader
};

// Result of an archive open: five 64-bit words, zero before the call.
struct OpenRet_t {
  CKyNetwork* headSession = nullptr;  // word 0: the storage-side connection (owned by the reader)
  unsigned long long copyId = 0;      // word 1: the copy opened
  unsigned long long word2 = 0;       // word 2: 0
  unsigned long long appType = 0;     // word 3: application type of the archive file (0)
  unsigned long long word4 = 0;       // word 4: 0
};
static_assert(sizeof(OpenRet_t) == 40, "OpenRet_t is five words");

// Arguments and result of one read.
struct ReadBufArgs_t {
  int waitMilliseconds = KYARCHIVE_READ_WAIT_MAX_MS;  // longest wait; capped at one second
};
struct ReadBufRet_t {
  // The buffer (96-byte header, then the payload), or null: none yet. A data payload read where
  // the read-ahead received it is not in the buffer, which then holds the header alone.
  void* buffer = nullptr;
  // Where the payload lies, `length` bytes: in the buffer, or where it was received.
  void* payload = nullptr;
  std::size_t length = 0;  // payload length
  unsigned long type = 0;  // PL_* type; of a failed read, the type of the buffer it failed (0:
                           // not known)
  int error = 0;           // the error code of a failed read, else 0
  // The memory the payload lies in: the payload stays as it is, read-only, for as long as this is
  // held, also after the buffer was given back. The item's writer holds it to keep the payload
  // where it stands, or copies the payload and lets it go.
  std::shared_ptr<const void> owner;
};

struct FreeBufArgs_t {
  void* buffer = nullptr;  // a buffer that readBuffer handed out
};
struct FreeBufRet_t {
  int error = 0;  // the error code of a failed free, else 0
};

struct ClosePipelineArgs_t {};
struct ClosePipelineRet_t {
  int error = 0;  // always 0
};

class KYArchive {
 public:
  // `client` (not owned, may be null) gives the job id of log lines; `name` (may be null) is the
  // local client's name, only logged. The second argument is accepted and has no effect.
  KYArchive(KYJobCtrlClient* client, bool registerWithJob, const char* name);
  ~KYArchive();
  KYArchive(const KYArchive&) = delete;
  KYArchive& operator=(const KYArchive&) = delete;

  // Remembers the request for the next open (nothing goes to the server). 1 on success, 0 when
  // the request is null.
  int PreOpenArchiveFile(FSRPreOpenArchive* request);

  // Connects to the storage server, or keeps the live connection of an earlier open, and answers
  // the connection (ret->headSession), the copy id (the asked copy precedence, 1 when 0) and the
  // application type 0. The server learns of the archive from the open message that the caller
  // then sends on headSession. 0 on success; KYARCHIVE_ERR_ARGS, _NO_SERVER or _CONNECT.
  // The headSession stays valid until the reader is destroyed, even when the connection breaks
  // (sends on a broken connection fail).
  int openArchiveFile(OpenArgs_t* args, OpenRet_t* ret);

  // Waits up to args->waitMilliseconds (default and most one second) for the next buffer. 0 with
  // ret->buffer set when one arrived whole and intact; 0 with a null buffer when none arrived in
  // time; an error code (also in ret->error) when the connection is gone or the stream is
  // malformed or damaged. A damaged payload fails only its own read; a malformed header breaks
  // the connection, so every later read fails too. args may be null.
  int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);

  // Whether a connection made from now on is received by a thread of its own, ahead of the
  // reads (the stream's receive then costs the reading thread nothing but taking the frames out,
  // and a data payload of up to 1 MiB is handed out where it was received). Off by default.
  void setReadAhead(bool on);

  // Gives a buffer back. 0 on success; KYARCHIVE_ERR_BAD_BUFFER when it was not handed out or was
  // already given back (nothing is freed then).
  int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret);

  // Closes the connection. Buffers not yet given back stay valid until freed. Both pointers may
  // be null. Always 0.
  int closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret);

  // True while a connection is up and its stream is healthy.
  bool isPipeLineRunning();

  // Option bits of the restore (kept and logged; this reader does not act on them).
  void setOptions(unsigned long long options);
  unsigned long long getOptions();
  void SetSequenceNumber(long long sequenceNumber);
  void setSynthFullMode(bool on);
  void SetReaderId(int id);
  int getReaderId();
  // The id under which this reader consumes storage resources: the sequence number given, or 1
  // when none was given (never 0, which the wrapper reserves for "no reader").
  long long GetResourceConsumerId();

  // Copies the name ("host:port") of the storage server now serving the restore, or of the one
  // the settings name when none is connected, into `out` (KYARCHIVE_VANTOR_NAME_MAX bytes).
  // 1 on success, 0 when no server is configured or out is null.
  int getCurrentVantor(char* out);

  // The module asked to report performance counters (not owned).
  void SetUpdateCounterModule2(CUpdatePerfCounter* module);
  // Asks the module to report: at once when `final`, otherwise at most once a minute (by
  // KyClock). The context passed on is this reader's performance context (performanceContext()).
  void SendRestorePerfCounters(bool final);
  void* performanceContext() { return this; }

  // For tests: buffers handed out and not yet given back, and buffers handed out in all.
  std::size_t outstandingBuffers();
  unsigned long long buffersRead();

  // The job-control client this reader was made for (not owned), or null.
  KYJobCtrlClient* getJobCtrlClient() const { return m_client; }

 private:
  struct Connection;
  struct ReadAhead;

  // Parses "host:port" from the settings; false when missing or malformed.
  bool serverAddress(std::string* host, std::string* port, std::string* text);
  int connectLocked(const std::string& text) REQUIRES(m_ioLock);
  // Marks the connection broken (further reads fail) without freeing its CKyNetwork.
  void breakLocked(int error) REQUIRES(m_ioLock);
  struct BodyHome;
  template <class T>
  struct BodyPlace;
  // Storage of at least `length` bytes for a frame body (its size in `*size`): a buffer given
  // back earlier when one fits, else a new one; null when there is no memory.
  std::shared_ptr<unsigned char> takeBody(std::size_t length, std::size_t* size);
  // A new buffer of at least `length` bytes (its size in `*size`), or null when there is no memory.
  std::shared_ptr<unsigned char> newBody(std::size_t length, std::size_t* size);
  // A buffer given back to this reader with no other holder, of at least `length` bytes, or null.
  std::shared_ptr<unsigned char> takeSpareLocked(std::size_t length, std::size_t* size)
      REQUIRES(m_stateLock);
  // Lists a buffer handed out (its memory of `size` bytes, and the chunk its payload lies in when
  // it was read where it was received) and counts it.
  void listOutLocked(unsigned char* buffer, std::shared_ptr<unsigned char> memory, std::size_t size,
                     std::shared_ptr<const void> payloadMemory) REQUIRES(m_stateLock);
  // The frame at the start of what was received, when it lies there whole and is a pipeline
  // buffer's: checked and handed out with no copy of its parts on the way. False, with nothing
  // taken, when it is not (the frame is then assembled piece by piece); else true, `*rc` the
  // result of the read.
  bool takeWholeFrameLocked(ReadBufRet_t* ret, int* rc) REQUIRES(m_ioLock);
  // The frame's buffer header is whole: its decoding, where its payload goes, and the buffer for
  // the frame. False when no buffer could be had.
  bool startBodyLocked() REQUIRES(m_ioLock);
  // The frame header is whole: the frame's type and length. 0, or the error of the read.
  int takeFrameHeaderLocked(ReadBufRet_t* ret) REQUIRES(m_ioLock);
  // A whole frame: its buffer checked and handed out. 0, or the error of the read.
  int handOutLocked(ReadBufRet_t* ret) REQUIRES(m_ioLock);
  // The read fails with `error` (and the connection with it when `breaks`); answers `error`.
  int failLocked(ReadBufRet_t* ret, int error, bool breaks) REQUIRES(m_ioLock);

  // Two locks, taken in this order: the connection's, which a read holds for up to a second, and
  // the small state's, which no call holds for long, so that options, counters and buffer
  // returns never wait for a read.
  KyAnnotatedMutex m_ioLock ACQUIRED_BEFORE(m_stateLock);  // guards m_conn, m_retired, m_serverName
  KyAnnotatedMutex m_stateLock;        // guards the members from m_outstanding on
  std::shared_ptr<BodyHome> m_bodies;  // where the buffers' memory comes back (guards itself)
  KYJobCtrlClient* m_client;           // job-control client (not owned), may be null
  std::string m_clientName;            // local client's name, for the log
  std::unique_ptr<Connection> m_conn GUARDED_BY(m_ioLock);  // the current connection, or null
  // broken connections kept for their CKyNetwork, which the session may hold
  std::vector<std::unique_ptr<Connection>> m_retired GUARDED_BY(m_ioLock);
  std::string m_serverName GUARDED_BY(m_ioLock);  // "host:port" of the current connection
  // A buffer handed out and not yet given back: the buffer, its memory, and the chunk its payload
  // lies in when it was read where it was received, held until the buffer is given back.
  struct Outstanding {
    void* buffer = nullptr;
    std::shared_ptr<unsigned char> memory;
    std::size_t size = 0;                       // bytes of `memory`
    std::shared_ptr<const void> payloadMemory;  // null: the payload is in the buffer
  };
  // A buffer given back that nothing else held: kept whole, its count included, for the next
  // read, so that the round of a small buffer costs no allocation and no lock of the home.
  struct SpareBody {
    std::shared_ptr<unsigned char> memory;
    std::size_t size = 0;  // bytes of `memory`
  };
  // The buffers handed out and not yet given back. A reader has few out at a time (the session
  // gives each back before it reads the next), so a search from the last one finds it at once, and
  // listing one costs no allocation once the list has grown to that many.
  std::vector<Outstanding> m_outstanding GUARDED_BY(m_stateLock);
  // Small buffers given back with no other holder, for the next reads (few: see takeSpareLocked).
  std::vector<SpareBody> m_spareBodies GUARDED_BY(m_stateLock);
  unsigned long long m_buffersRead GUARDED_BY(m_stateLock) = 0;  // buffers handed out in all
  unsigned long long m_options GUARDED_BY(m_stateLock) = 0;      // OR of the options set
  long long m_sequenceNumber GUARDED_BY(m_stateLock) = 0;        // sequence number given
  bool m_synthFull GUARDED_BY(m_stateLock) = false;              // synthetic-full mode
  int m_readerId GUARDED_BY(m_stateLock) = 0;                    // reader id given
  unsigned int m_preOpenType GUARDED_BY(m_stateLock) = 0;  // archive-file type of the last pre-open
  bool m_preOpened GUARDED_BY(m_stateLock) = false;  // a pre-open was given since the last open
  // counter-report module (not owned)
  CUpdatePerfCounter* m_perfModule GUARDED_BY(m_stateLock) = nullptr;
  bool m_readAhead GUARDED_BY(m_stateLock) = false;  // setReadAhead
  // KyClock seconds of the last periodic report
  long long m_lastPerfReport GUARDED_BY(m_stateLock) = 0;
};

#endif  // KY_PLATFORM_ARCHIVE_KYARCHIVE_H
