#include "archive/KYArchive.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <thread>

#include "FSRRecords.h"
#include "PipelineBuffer.h"
#include "foundation/KyClock.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "settings/KYPlatformInfo.h"

namespace {

// How long a connect may take before the server counts as unreachable.
constexpr int kConnectTimeoutMs = 5000;
// Seconds between two periodic performance reports.
constexpr long long kPerfReportInterval = 60;
// The stream is received in reads of up to this many bytes, from which the frames are taken: a
// run of small buffers costs one receive, not two or three each. Without read-ahead, a part of a
// frame of at least kDirectReceive bytes (a large payload) is received straight where it goes,
// without a copy.
constexpr std::size_t kStageBytes = 1u << 20;
constexpr std::size_t kDirectReceive = 64u << 10;
// With read-ahead, the stream is received into chunks of this many bytes, filled with all the
// socket holds; a frame that would go on past its chunk begins the next one (what came of it so
// far is moved there), so that every frame of up to a chunk (a buffer of 1 MiB of data with its
// headers) lies whole in one and its payload is read where it stands.
constexpr std::size_t kChunkBytes = kStageBytes + (64u << 10);
// With read-ahead, at most this many receives wait for the reading thread; once that many
// wait, the receiving thread sleeps until half of them are taken (a wake-up for every chunk
// taken would cost the reading thread a system call each time).
constexpr std::size_t kChunksAhead = 4;
constexpr std::size_t kChunksResume = kChunksAhead / 2;
// Chunks given back are kept for the next receives, up to this many.
constexpr std::size_t kSpareChunks = kChunksAhead;
// At most this many chunks are kept for payloads that a sink keeps where they stand (see
// KYPayloadSink::payloadInPlace): beyond, a payload goes to the sink's own memory.
constexpr std::size_t kChunksKeptAtMost = 32;

}  // namespace

// The memory of the read-ahead's chunks. A chunk is shared: the reading thread holds the one it
// takes frames from, and a payload sink may keep a payload where it stands in a chunk (a small
// file's data, until the file is on disk). A chunk comes back here when its last holder lets it
// go, from any thread, also after its read-ahead ended.
struct ChunkHome {
  KyAnnotatedMutex lock;                               // guards spare
  std::vector<unsigned char*> spare GUARDED_BY(lock);  // given back, for the next chunks
  std::atomic<std::size_t> inUse{0};                   // chunks handed out and not back
  ~ChunkHome() {
    for (unsigned char* bytes : spare) delete[] bytes;
  }
};

struct ChunkBack {
  std::shared_ptr<ChunkHome> home;
  void operator()(unsigned char* bytes) const {
    home->inUse.fetch_sub(1, std::memory_order_relaxed);
    KyMutexHold hold(home->lock);
    if (home->spare.size() >= kSpareChunks) {
      delete[] bytes;
      return;
    }
    try {
      home->spare.push_back(bytes);
    } catch (const std::bad_alloc&) {
      delete[] bytes;
    }
  }
};

// A pipeline buffer's payload checked against its header's CRC by the read-ahead: where it
// starts in the stream, its length, the CRC its header gives, and whether the bytes have it.
struct CheckedPayload {
  uint64_t at = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
  bool sound = false;
};

// The read-ahead's walk over the frames of the stream, as the receiving thread takes them, to
// check each pipeline buffer's payload while its bytes are fresh in the receiving processor's
// cache (a payload whole in one chunk the reading thread may never copy), and to tell where the
// frame in progress began. The reading thread takes the outcome only for a payload at the same
// place, of the same length and CRC, and checks any other itself: the walk only spares it work.
class FrameWalk {
 public:
  // The next `n` bytes of the stream; the payloads that end in them go to `checked`.
  void take(const unsigned char* p, std::size_t n, std::vector<CheckedPayload>& checked) {
    while (n > 0 && !m_lost) {
      std::size_t k;
      if (m_frameHave < CKyNetwork::kFrameHeaderLength) {
        k = std::min(n, CKyNetwork::kFrameHeaderLength - m_frameHave);
        std::memcpy(m_frame + m_frameHave, p, k);
        m_frameHave += k;
        if (m_frameHave == CKyNetwork::kFrameHeaderLength) startFrame();
      } else if (m_pipeline && m_headHave < PL_BUFFER_HEADER_SIZE) {
        k = std::min(n, PL_BUFFER_HEADER_SIZE - m_headHave);
        std::memcpy(m_head + m_headHave, p, k);
        m_headHave += k;
        m_bodyHave += k;
        if (m_headHave == PL_BUFFER_HEADER_SIZE) startPayload(m_at + k);
      } else {
        k = std::min(n, m_bodyLength - m_bodyHave);
        if (m_checking) m_crc = Crc32c(p, k, m_crc);
        m_bodyHave += k;
      }
      p += k;
      n -= k;
      m_at += k;
      if (m_frameHave == CKyNetwork::kFrameHeaderLength && m_bodyHave == m_bodyLength &&
          (!m_pipeline || m_headHave == PL_BUFFER_HEADER_SIZE)) {
        if (m_checking)
          checked.push_back(CheckedPayload{m_payload.at, m_payload.length, m_payload.crc,
                                           m_crc == m_payload.crc});
        m_frameHave = 0;
        m_checking = false;
      }
    }
  }

  // Walks no further.
  void abandon() { m_lost = true; }

  // The frame in progress, part of it taken: where in the stream it began, and its whole length
  // (0 while its frame header is not whole). False between frames, and once the walk stopped.
  bool openFrame(uint64_t* start, std::size_t* length) const {
    if (m_lost || m_frameHave == 0) return false;
    const bool headerWhole = m_frameHave == CKyNetwork::kFrameHeaderLength;
    *start = m_at - (headerWhole ? m_frameHave + m_bodyHave : m_frameHave);
    *length = headerWhole ? m_frameHave + m_bodyLength : 0;
    return true;
  }

 private:
  void startFrame() {
    CKyNetwork::FrameHeader parsed;
    // Past a frame over the limit nothing is walked (the reading thread ends the stream there).
    m_lost = !CKyNetwork::ParseFrameHeader(m_frame, &parsed);
    m_bodyLength = parsed.length;
    m_bodyHave = 0;
    m_headHave = 0;
    m_pipeline = parsed.type == PL_FRAME_TYPE && m_bodyLength >= PL_BUFFER_HEADER_SIZE;
  }
  // The buffer header is whole; its payload starts at stream offset `at`.
  void startPayload(uint64_t at) {
    PipelineBufferHeader h;
    m_checking = DecodePipelineBufferHeader(m_head, &h) == PipelineHeaderStatus::Ok &&
                 h.length == m_bodyLength - PL_BUFFER_HEADER_SIZE;
    m_payload = CheckedPayload{at, h.length, h.crc, false};
    m_crc = 0;
  }

  bool m_lost = false;
  uint64_t m_at = 0;  // stream offset of the next byte
  unsigned char m_frame[CKyNetwork::kFrameHeaderLength] = {};
  std::size_t m_frameHave = 0;
  std::size_t m_bodyLength = 0;
  std::size_t m_bodyHave = 0;
  bool m_pipeline = false;  // a pipeline buffer's frame
  unsigned char m_head[PL_BUFFER_HEADER_SIZE] = {};
  std::size_t m_headHave = 0;
  bool m_checking = false;  // the payload is checked as it comes
  CheckedPayload m_payload;
  uint32_t m_crc = 0;
};

// Read-ahead: a thread of its own receives the stream into chunks of kChunkBytes while the
// reading thread takes the frames out of the chunks before it (no large payload is received in
// place then), and checks the payloads as they come. The stream's end or failure comes after
// every chunk received before it.
struct KYArchive::ReadAhead {
  struct Chunk {
    std::shared_ptr<unsigned char> bytes;
    std::size_t size = 0;
    std::vector<CheckedPayload> checked;  // the payloads that end in it
  };
  CKyNetwork& net;
  std::shared_ptr<ChunkHome> home = std::make_shared<ChunkHome>();
  KyAnnotatedMutex lock;                     // guards the members below
  std::condition_variable arrived;           // a chunk came, or the stream ended
  std::condition_variable taken;             // room came after `full`, or the thread is to stop
  std::deque<Chunk> ready GUARDED_BY(lock);  // received, not taken yet, in order
  bool stop GUARDED_BY(lock) = false;        // the thread is to end
  bool full GUARDED_BY(lock) = false;   // the thread waits until `ready` is down to kChunksResume
  bool ended GUARDED_BY(lock) = false;  // the stream ended (after `ready`)
  CKyNetwork::PartialRead end GUARDED_BY(lock) = CKyNetwork::PartialRead::Closed;  // how
  int endErrno GUARDED_BY(lock) = 0;  // the errno of that end
  FrameWalk walk;                     // the receiving thread's own
  std::thread thread;

  explicit ReadAhead(CKyNetwork& connection) : net(connection) {}
  ~ReadAhead() {
    {
      KyMutexHold hold(lock);
      stop = true;
    }
    taken.notify_all();
    if (!thread.joinable()) return;  // never started: the connection stays as it is
    // A receive waiting in the socket ends at once.
    net.Shutdown();
    thread.join();
  }

  // A chunk to receive into: one given back, else a new one (null when there is no memory).
  std::shared_ptr<unsigned char> newChunk() {
    unsigned char* bytes = nullptr;
    {
      KyMutexHold hold(home->lock);
      if (!home->spare.empty()) {
        bytes = home->spare.back();
        home->spare.pop_back();
      }
    }
    if (!bytes) bytes = new (std::nothrow) unsigned char[kChunkBytes];
    if (!bytes) return nullptr;
    // Counted first: a failed shared_ptr gives the memory back through its deleter.
    home->inUse.fetch_add(1, std::memory_order_relaxed);
    try {
      return std::shared_ptr<unsigned char>(bytes, ChunkBack{home});
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Whether a payload may be kept where it stands in a chunk: the chunks so kept stay few.
  bool mayKeepInPlace() const {
    return home->inUse.load(std::memory_order_relaxed) < kChunksAhead + 2 + kChunksKeptAtMost;
  }

  void run() {
    // The chunk being filled: its first `n` bytes received, the first at stream offset `at`.
    std::shared_ptr<unsigned char> chunk;
    std::size_t n = 0;
    uint64_t at = 0;
    std::vector<CheckedPayload> checked;  // the payloads that end in it
    for (;;) {
      {
        KyMutexLock hold(lock);
        if (ready.size() >= kChunksAhead) {
          full = true;
          while (!stop && full) hold.wait(taken);
        }
        if (stop) return;
      }
      int errnum = 0;
      CKyNetwork::PartialRead got = CKyNetwork::PartialRead::Failed;
      if (!chunk) chunk = newChunk();
      if (!chunk) {
        errnum = ENOMEM;
      } else {
        std::size_t more = 0;
        got = net.ReceiveSome(chunk.get() + n, kChunkBytes - n, KYARCHIVE_READ_WAIT_MAX_MS, &more,
                              &errnum);
        if (got == CKyNetwork::PartialRead::Data) received(chunk.get() + n, more, n, checked);
      }
      if (got == CKyNetwork::PartialRead::Timeout) continue;
      // What else is there already fills the chunk: the fewer the chunks, the more payloads lie
      // whole in one. The stream's end found on the way comes after the chunk.
      CKyNetwork::PartialRead after = CKyNetwork::PartialRead::Data;
      int afterErrno = 0;
      while (got == CKyNetwork::PartialRead::Data && n < kChunkBytes &&
             after == CKyNetwork::PartialRead::Data) {
        std::size_t more = 0;
        after = net.ReceiveSome(chunk.get() + n, kChunkBytes - n, 0, &more, &afterErrno);
        if (after == CKyNetwork::PartialRead::Data) received(chunk.get() + n, more, n, checked);
      }
      if (got == CKyNetwork::PartialRead::Data &&
          (after == CKyNetwork::PartialRead::Data || after == CKyNetwork::PartialRead::Timeout)) {
        // The stream goes on. A frame begun in this chunk that may still fit in one goes on in
        // the next chunk: with nothing whole before it, this one waits for the rest of it.
        uint64_t start = 0;
        std::size_t length = 0;
        if (walk.openFrame(&start, &length) && start >= at && length <= kChunkBytes) {
          const std::size_t whole = static_cast<std::size_t>(start - at);
          if (whole == 0) continue;
          std::shared_ptr<unsigned char> next = newChunk();
          if (next) {
            std::memcpy(next.get(), chunk.get() + whole, n - whole);
            pass(std::move(chunk), whole, std::move(checked));
            chunk = std::move(next);
            n -= whole;
            at += whole;
            checked.clear();
            continue;
          }
          // No memory for it: the frame goes on in the next chunk as it comes.
        }
      }
      if (n > 0) pass(std::move(chunk), n, std::move(checked));
      chunk.reset();
      at += n;
      n = 0;
      checked.clear();
      if (got == CKyNetwork::PartialRead::Data && after != CKyNetwork::PartialRead::Data &&
          after != CKyNetwork::PartialRead::Timeout) {
        got = after;
        errnum = afterErrno;
      }
      if (got != CKyNetwork::PartialRead::Data) {
        KyMutexHold hold(lock);
        ended = true;
        end = got;
        endErrno = errnum;
        arrived.notify_one();
        return;
      }
    }
  }

  // `k` more bytes received at `p`, after the `n` of the chunk before them.
  void received(const unsigned char* p, std::size_t k, std::size_t& n,
                std::vector<CheckedPayload>& checked) {
    try {
      walk.take(p, k, checked);
    } catch (const std::bad_alloc&) {
      // The reading thread checks the payloads itself from here on.
      walk.abandon();
    }
    n += k;
  }

  // The first `size` bytes of `chunk` to the reading thread.
  void pass(std::shared_ptr<unsigned char> chunk, std::size_t size,
            std::vector<CheckedPayload> checked) {
    KyMutexHold hold(lock);
    ready.push_back(Chunk{std::move(chunk), size, std::move(checked)});
    arrived.notify_one();
  }

  // The next chunk in place of `stage` (let go), waiting at most `waitMs`: Data, Timeout, or
  // how the stream ended once every chunk before its end was taken.
  CKyNetwork::PartialRead take(std::shared_ptr<unsigned char>& stage, std::size_t& size,
                               std::deque<CheckedPayload>& checkedAll, int waitMs, int* errnum) {
    KyMutexLock hold(lock);
    auto come = [&]() REQUIRES(lock) { return !ready.empty() || ended; };
    if (!come() &&
        (waitMs <= 0 || !hold.waitFor(arrived, std::chrono::milliseconds(waitMs), come))) {
      return CKyNetwork::PartialRead::Timeout;
    }
    if (ready.empty()) {
      *errnum = endErrno;
      return end;
    }
    stage = std::move(ready.front().bytes);
    size = ready.front().size;
    checkedAll.insert(checkedAll.end(), ready.front().checked.begin(), ready.front().checked.end());
    ready.pop_front();
    if (full && ready.size() <= kChunksResume) {
      full = false;
      taken.notify_one();
    }
    return CKyNetwork::PartialRead::Data;
  }
};

// One connection to the storage server: the session's CKyNetwork on the socket, and the frame
// being assembled from the stream (pipeline buffers arrive as frames of type PL_FRAME_TYPE).
// The stream is received into a staging area in large reads and the frames are taken from it;
// a large payload's rest is received straight into its place. A pipeline frame's buffer header
// is taken first, on its own, so that the payload can go where the header's type says: into the
// frame's buffer, or into a payload sink's memory.
struct KYArchive::Connection {
  std::unique_ptr<CKyNetwork> net;                      // the connection; the session sends on it
  bool broken = false;                                  // reads fail from now on
  int brokenError = 0;                                  // the error that broke it
  unsigned char frame[CKyNetwork::kFrameHeaderLength];  // frame header in progress
  std::size_t frameHave = 0;                            // frame-header bytes received
  uint32_t frameType = 0;                               // type of the frame in progress
  std::size_t bodyLength = 0;                           // body length of the frame in progress
  unsigned char head[PL_BUFFER_HEADER_SIZE];            // the buffer header in progress
  std::size_t headHave = 0;                             // buffer-header bytes received
  unsigned char* body = nullptr;      // the buffer handed out (the header, and the payload unless
                                      // it goes to a span)
  std::size_t bodySize = 0;           // bytes allocated for it
  std::size_t bodyHave = 0;           // body bytes received (header included)
  bool discard = false;               // the body is of another type, or lost, and is dropped
  unsigned char* span = nullptr;      // the payload sink's memory the payload goes to, or null
  KYPayloadSink* spanSink = nullptr;  // the sink that gave it
  bool inPlace = false;               // the span is the payload where it stands in `stage`

  // Bytes received and not yet taken: stage[stageAt, stageEnd).
  std::shared_ptr<unsigned char> stage;
  std::size_t stageAt = 0;
  std::size_t stageEnd = 0;
  // The thread receiving ahead, when the reader has one (it ends before the connection).
  std::unique_ptr<ReadAhead> ahead;
  // With it: the stream offset of stage[0], the payloads it checked that were not passed yet,
  // and where the payload of the frame in progress starts.
  uint64_t stageStart = 0;
  std::deque<CheckedPayload> checked;
  uint64_t payloadAt = 0;

  // Whether the read-ahead found the payload at stream offset `at` of `length` bytes to have
  // the CRC `crc` (false: not checked there, or damaged).
  bool checkedSound(uint64_t at, uint32_t length, uint32_t crc) {
    while (!checked.empty() && checked.front().at < at) checked.pop_front();
    if (checked.empty() || checked.front().at != at) return false;
    const CheckedPayload found = checked.front();
    checked.pop_front();
    return found.length == length && found.crc == crc && found.sound;
  }

  ~Connection() {
    ahead.reset();
    std::free(body);
  }

  // Up to `want` bytes of the stream into `into`: from what was received already, else from
  // the socket or the read-ahead (waiting at most `waitMs`) as ReceiveSome answers.
  CKyNetwork::PartialRead receive(unsigned char* into, std::size_t want, int waitMs,
                                  std::size_t* got, int* errnum) {
    if (stageAt == stageEnd && ahead) {
      std::size_t size = 0;
      const CKyNetwork::PartialRead r = ahead->take(stage, size, checked, waitMs, errnum);
      if (r != CKyNetwork::PartialRead::Data) {
        *got = 0;
        return r;
      }
      stageStart += stageEnd;
      stageAt = 0;
      stageEnd = size;
    }
    if (stageAt == stageEnd) {
      if (want >= kDirectReceive) return net->ReceiveSome(into, want, waitMs, got, errnum);
      if (!stage) {
        stage = std::shared_ptr<unsigned char>(new unsigned char[kStageBytes],
                                               std::default_delete<unsigned char[]>());
      }
      std::size_t n = 0;
      const CKyNetwork::PartialRead r =
          net->ReceiveSome(stage.get(), kStageBytes, waitMs, &n, errnum);
      if (r != CKyNetwork::PartialRead::Data) {
        *got = 0;
        return r;
      }
      stageAt = 0;
      stageEnd = n;
    }
    const std::size_t n = std::min(want, stageEnd - stageAt);
    std::memcpy(into, stage.get() + stageAt, n);
    stageAt += n;
    *got = n;
    *errnum = 0;
    return CKyNetwork::PartialRead::Data;
  }
  std::size_t payloadLength() const { return bodyLength - PL_BUFFER_HEADER_SIZE; }
  void resetPartial() {
    std::free(body);
    body = nullptr;
    frameHave = 0;
    headHave = 0;
    bodyHave = 0;
    bodyLength = 0;
    discard = false;
    span = nullptr;
    spanSink = nullptr;
    inPlace = false;
  }
};

KYArchive::KYArchive(KYJobCtrlClient* client, bool /*registerWithJob*/, const char* name)
    : m_client(client), m_clientName(name ? name : "") {
  KY_LOG(3, 0, "Archive reader created for client [%s]", m_clientName.c_str());
}

KYArchive::~KYArchive() {
  KyMutexHold io(m_ioLock);
  KyMutexHold hold(m_stateLock);
  for (auto& b : m_outstanding) std::free(b.first);
  m_outstanding.clear();
  for (auto& b : m_spare) std::free(b.first);
  m_spare.clear();
}

int KYArchive::PreOpenArchiveFile(FSRPreOpenArchive* request) {
  if (!request) {
    KY_LOG_ERROR(0, "Pre-open without a request");
    return 0;
  }
  KyMutexHold hold(m_stateLock);
  m_preOpenType = request->archiveFileType;
  m_preOpened = true;
  // The reserved options may carry credentials: only their presence is logged.
  KY_LOG(3, 0, "Pre-open of archive-file type %u (%s reserved options)", m_preOpenType,
         request->reservedOptions ? "with" : "without");
  return 1;
}

bool KYArchive::serverAddress(std::string* host, std::string* port, std::string* text) {
  KYPlatformInfo settings;
  std::string value;
  if (!settings.getString("Storage", "sAddress", value) || value.empty()) {
    KY_LOG_ERROR(0, "No storage server configured: [Storage] sAddress is missing");
    return false;
  }
  // "host:port", or "[v6-address]:port".
  std::string h, p;
  if (value[0] == '[') {
    std::size_t close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      KY_LOG_ERROR(0, "Malformed storage server address [%s]", value.c_str());
      return false;
    }
    h = value.substr(1, close - 1);
    p = value.substr(close + 2);
  } else {
    std::size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      KY_LOG_ERROR(0, "Malformed storage server address [%s]", value.c_str());
      return false;
    }
    h = value.substr(0, colon);
    p = value.substr(colon + 1);
  }
  char* end = nullptr;
  long portNumber = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || portNumber <= 0 || portNumber > 65535) {
    KY_LOG_ERROR(0, "Malformed storage server address [%s]", value.c_str());
    return false;
  }
  *host = h;
  *port = p;
  *text = value;
  return true;
}

int KYArchive::connectLocked(const std::string& text) {
  std::unique_ptr<CKyNetwork> net;
  CZuError error = CKyNetwork::Connect(text, kConnectTimeoutMs, net);
  if (error.IsError() || !net) {
    KY_LOG_ERROR(0, "Cannot reach storage server %s: %s", text.c_str(), error.AsString(2).c_str());
    return KYARCHIVE_ERR_CONNECT;
  }
  auto conn = std::make_unique<Connection>();
  conn->net = std::move(net);
  bool readAhead;
  {
    KyMutexHold state(m_stateLock);
    readAhead = m_readAhead;
  }
  if (readAhead) {
    try {
      conn->ahead = std::make_unique<ReadAhead>(*conn->net);
      ReadAhead* ahead = conn->ahead.get();
      ahead->thread = std::thread([ahead] { ahead->run(); });
    } catch (const std::exception& e) {
      // No thread to be had: the reading thread receives the stream itself.
      conn->ahead.reset();
      KY_LOG_ERROR(0, "No read-ahead for storage server %s: %s", text.c_str(), e.what());
    }
  }
  m_conn = std::move(conn);
  m_serverName = text;
  KY_LOG(2, 0, "Connected to storage server %s", text.c_str());
  return KYARCHIVE_OK;
}

void KYArchive::breakLocked(int error) {
  if (!m_conn || m_conn->broken) return;
  m_conn->broken = true;
  m_conn->brokenError = error;
  m_conn->resetPartial();
  m_conn->net->Shutdown();
}

int KYArchive::openArchiveFile(OpenArgs_t* args, OpenRet_t* ret) {
  if (!args || !ret) {
    KY_LOG_ERROR(0, "Archive open without its argument or result record");
    return KYARCHIVE_ERR_ARGS;
  }
  KyMutexHold hold(m_ioLock);
  if (m_conn && m_conn->broken) {
    m_retired.push_back(std::move(m_conn));
  }
  if (!m_conn) {
    std::string host, port, text;
    if (!serverAddress(&host, &port, &text)) return KYARCHIVE_ERR_NO_SERVER;
    int rc = connectLocked(text);
    if (rc != KYARCHIVE_OK) return rc;
  }
  ret->headSession = m_conn->net.get();
  ret->copyId = args->copyPrecedence ? args->copyPrecedence : 1;
  ret->word2 = 0;
  ret->appType = 0;
  ret->word4 = 0;
  {
    KyMutexHold state(m_stateLock);
    m_preOpened = false;
  }
  KY_LOG(2, args->jobId, "Archive file %llu group %llu copy %llu open on %s", args->archiveFileId,
         args->archiveGroup, ret->copyId, m_serverName.c_str());
  return KYARCHIVE_OK;
}

int KYArchive::readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret) {
  ReadBufRet_t scratch;
  if (!ret) ret = &scratch;
  ret->buffer = nullptr;
  ret->payload = nullptr;
  ret->length = 0;
  ret->type = 0;
  ret->error = 0;
  int wait = args ? args->waitMilliseconds : KYARCHIVE_READ_WAIT_MAX_MS;
  if (wait < 0) wait = 0;
  if (wait > KYARCHIVE_READ_WAIT_MAX_MS) wait = KYARCHIVE_READ_WAIT_MAX_MS;

  KyMutexHold hold(m_ioLock);
  if (!m_conn) {
    ret->error = KYARCHIVE_ERR_NOT_CONNECTED;
    return ret->error;
  }
  Connection& c = *m_conn;
  if (c.broken) {
    ret->error = c.brokenError ? c.brokenError : KYARCHIVE_ERR_NOT_CONNECTED;
    return ret->error;
  }
  if (c.span) {
    // A payload going on into a sink's memory: between two reads the sink may have used that
    // memory otherwise. Only the same answer lets the payload go on there.
    KYPayloadSink* now = sink();
    void* again = (now && now == c.spanSink) ? now->payloadSpan(c.payloadLength()) : nullptr;
    if (again != c.span) {
      KY_LOG_ERROR(0,
                   "Payload of %zu bytes from storage server %s dropped: the memory it was "
                   "being received into was withdrawn",
                   c.payloadLength(), m_serverName.c_str());
      if (now && now == c.spanSink) now->payloadLost(c.span, c.payloadLength());
      // The rest of the frame is passed over: the stream stays in step.
      std::free(c.body);
      c.body = nullptr;
      c.span = nullptr;
      c.spanSink = nullptr;
      c.discard = true;
      ret->error = KYARCHIVE_ERR_STREAM;
      return ret->error;
    }
  }
  // The deadline is taken when a receive of this read first has to wait: bytes received
  // already, or waiting in the socket, are taken without a look at the clock.
  std::chrono::steady_clock::time_point deadline;
  bool deadlineSet = false;
  for (;;) {
    // What the frame in progress still needs.
    unsigned char* into;
    std::size_t want;
    unsigned char drop[4096];
    if (c.frameHave < CKyNetwork::kFrameHeaderLength) {
      into = c.frame + c.frameHave;
      want = CKyNetwork::kFrameHeaderLength - c.frameHave;
    } else if (c.discard) {
      into = drop;
      want = std::min(sizeof drop, c.bodyLength - c.bodyHave);
    } else if (c.headHave < PL_BUFFER_HEADER_SIZE) {
      into = c.head + c.headHave;
      want = PL_BUFFER_HEADER_SIZE - c.headHave;
    } else if (c.span) {
      into = c.span + (c.bodyHave - PL_BUFFER_HEADER_SIZE);
      want = c.bodyLength - c.bodyHave;
    } else {
      into = c.body + c.bodyHave;
      want = c.bodyLength - c.bodyHave;
    }
    std::size_t n = 0;
    if (want > 0) {
      const bool fromSocket = c.stageAt == c.stageEnd;
      int waitMs = 0;
      if (fromSocket && deadlineSet) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        waitMs = left > 0 ? static_cast<int>(left) : 0;
      }
      int errnum = 0;
      CKyNetwork::PartialRead got = c.receive(into, want, waitMs, &n, &errnum);
      if (got == CKyNetwork::PartialRead::Timeout && fromSocket && !deadlineSet && wait > 0) {
        // Nothing in the socket yet: from now on the read waits, up to its time.
        if (KYPayloadSink* idle = sink()) idle->streamIdle();
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        deadlineSet = true;
        got = c.receive(into, want, wait, &n, &errnum);
      }
      if (got == CKyNetwork::PartialRead::Timeout) return KYARCHIVE_OK;  // nothing whole in time
      if (got == CKyNetwork::PartialRead::Closed) {
        KY_LOG_ERROR(0, "Storage server %s closed the connection", m_serverName.c_str());
        losePayloadLocked();
        breakLocked(KYARCHIVE_ERR_CLOSED);
        ret->error = KYARCHIVE_ERR_CLOSED;
        return ret->error;
      }
      if (got == CKyNetwork::PartialRead::Failed) {
        KY_LOG_ERROR(0, "recv(storage server %s): %s", m_serverName.c_str(), std::strerror(errnum));
        losePayloadLocked();
        breakLocked(KYARCHIVE_ERR_IO);
        ret->error = KYARCHIVE_ERR_IO;
        return ret->error;
      }
    }
    if (c.frameHave < CKyNetwork::kFrameHeaderLength) {
      c.frameHave += n;
      if (c.frameHave < CKyNetwork::kFrameHeaderLength) continue;
      CKyNetwork::FrameHeader parsed;
      const bool withinLimit = CKyNetwork::ParseFrameHeader(c.frame, &parsed);
      c.frameType = parsed.type;
      c.bodyLength = parsed.length;
      c.bodyHave = 0;
      c.headHave = 0;
      if (!withinLimit) {
        // A stream has no resynchronisation point: whatever follows cannot be trusted.
        KY_LOG_ERROR(0, "Frame of %zu bytes from storage server %s exceeds the limit", c.bodyLength,
                     m_serverName.c_str());
        breakLocked(KYARCHIVE_ERR_STREAM);
        ret->error = KYARCHIVE_ERR_STREAM;
        return ret->error;
      }
      if (c.frameType != PL_FRAME_TYPE) {
        KY_LOG(3, 0, "Dropping frame of type 0x%X (%zu bytes) from storage server %s", c.frameType,
               c.bodyLength, m_serverName.c_str());
        c.discard = true;
      } else if (c.bodyLength < PL_BUFFER_HEADER_SIZE) {
        KY_LOG_ERROR(0, "Pipeline frame of %zu bytes from storage server %s is too short",
                     c.bodyLength, m_serverName.c_str());
        breakLocked(KYARCHIVE_ERR_STREAM);
        ret->error = KYARCHIVE_ERR_STREAM;
        return ret->error;
      }
    } else if (c.discard || c.headHave == PL_BUFFER_HEADER_SIZE) {
      c.bodyHave += n;
    } else {
      c.headHave += n;
      c.bodyHave += n;
      if (c.headHave == PL_BUFFER_HEADER_SIZE && !startBodyLocked()) {
        KY_LOG_ERROR(0, "Cannot allocate a buffer of %zu bytes", c.bodyLength);
        breakLocked(KYARCHIVE_ERR_NO_MEMORY);
        ret->error = KYARCHIVE_ERR_NO_MEMORY;
        return ret->error;
      }
    }
    if (c.bodyHave < c.bodyLength) continue;
    if (c.discard) {
      c.resetPartial();
      continue;
    }

    // A whole frame: check the buffer in it and hand it out.
    unsigned char* whole = c.body;
    unsigned char* span = c.span;
    KYPayloadSink* spanSink = c.spanSink;
    std::shared_ptr<const void> kept = c.inPlace ? c.stage : nullptr;
    const uint64_t payloadAt = c.payloadAt;
    const std::size_t wholeLength = c.bodyLength;
    const std::size_t wholeSize = c.bodySize;
    c.body = nullptr;
    c.resetPartial();
    PipelineBufferHeader h;
    PipelineHeaderStatus hs = DecodePipelineBufferHeader(whole, &h);
    if (hs == PipelineHeaderStatus::Ok && h.length != wholeLength - PL_BUFFER_HEADER_SIZE) {
      hs = PipelineHeaderStatus::TooLarge;
    }
    if (hs != PipelineHeaderStatus::Ok) {
      // The frame was whole, so the stream is still in step; only this read fails. (A payload
      // goes to a span only under a sound header, so there is none here.)
      KY_LOG_ERROR(0, "Malformed buffer from storage server %s: %s", m_serverName.c_str(),
                   PipelineHeaderStatusText(hs));
      std::free(whole);
      ret->error = KYARCHIVE_ERR_STREAM;
      return ret->error;
    }
    unsigned char* payload = span ? span : whole + PL_BUFFER_HEADER_SIZE;
    // Checked already by the read-ahead as it received the bytes, else here.
    const bool sound = (c.ahead && c.checkedSound(payloadAt, h.length, h.crc)) ||
                       Crc32c(payload, h.length) == h.crc;
    if (!sound) {
      KY_LOG_ERROR(0, "Damaged %s buffer (offset %llu, %u bytes) from storage server %s",
                   PipelineBufferTypeName(h.type), static_cast<unsigned long long>(h.offset),
                   h.length, m_serverName.c_str());
      std::free(whole);
      if (span && spanSink && spanSink == sink()) spanSink->payloadLost(span, h.length);
      ret->error = KYARCHIVE_ERR_CRC;
      return ret->error;
    }
    {
      KyMutexHold state(m_stateLock);
      m_outstanding.emplace(whole, Outstanding{wholeSize, std::move(kept)});
      ++m_buffersRead;
    }
    if (spanSink) spanSink->payloadReceived(whole, span, h.length);
    ret->buffer = whole;
    ret->payload = payload;
    ret->length = h.length;
    ret->type = h.type;
    return KYARCHIVE_OK;
  }
}

bool KYArchive::startBodyLocked() {
  Connection& c = *m_conn;
  // Only the payload of a sound PL_DATA header goes to a sink, or is read where it stands: its
  // length is known to be the frame's, so the sink's memory is never written past what it gave.
  PipelineBufferHeader h;
  c.payloadAt = c.stageStart + c.stageAt;
  if (DecodePipelineBufferHeader(c.head, &h) == PipelineHeaderStatus::Ok && h.type == PL_DATA &&
      h.length > 0 && h.length == c.payloadLength()) {
    // The whole payload received ahead already may stay where it stands. (Only in the
    // read-ahead's chunks: the reader's own stage is received into again.)
    unsigned char* const there =
        c.ahead && c.stage && c.stageEnd - c.stageAt >= h.length && c.ahead->mayKeepInPlace()
            ? c.stage.get() + c.stageAt
            : nullptr;
    KYPayloadSink* const s = sink();
    if (s && there && s->payloadInPlace(there, h.length, c.stage)) {
      c.span = there;
    } else if (s) {
      c.span = static_cast<unsigned char*>(s->payloadSpan(h.length));
    }
    c.spanSink = c.span ? s : nullptr;
    // No sink takes it: the buffer's own payload, read where it stands until it is freed.
    if (!c.span) c.span = there;
    c.inPlace = there && c.span == there;
    if (c.inPlace) {
      c.stageAt += h.length;
      c.bodyHave = c.bodyLength;
    }
  }
  c.body = takeBody(c.span ? PL_BUFFER_HEADER_SIZE : c.bodyLength, c.bodySize);
  if (!c.body) {
    losePayloadLocked();
    return false;
  }
  std::memcpy(c.body, c.head, PL_BUFFER_HEADER_SIZE);
  return true;
}

void KYArchive::losePayloadLocked() {
  if (!m_conn || !m_conn->span) return;
  Connection& c = *m_conn;
  if (c.spanSink && c.spanSink == sink()) c.spanSink->payloadLost(c.span, c.payloadLength());
  c.span = nullptr;
  c.spanSink = nullptr;
}

KYPayloadSink* KYArchive::sink() {
  KyMutexHold state(m_stateLock);
  return m_sink;
}

void KYArchive::setReadAhead(bool on) {
  KyMutexHold state(m_stateLock);
  m_readAhead = on;
}

void KYArchive::setPayloadSink(KYPayloadSink* sink) {
  KyMutexHold state(m_stateLock);
  m_sink = sink;
}

unsigned char* KYArchive::takeBody(std::size_t length, std::size_t& size) {
  {
    KyMutexHold state(m_stateLock);
    for (std::size_t i = m_spare.size(); i-- > 0;) {
      if (m_spare[i].second < length) continue;
      unsigned char* body = static_cast<unsigned char*>(m_spare[i].first);
      size = m_spare[i].second;
      m_spare.erase(m_spare.begin() + static_cast<std::ptrdiff_t>(i));
      return body;
    }
  }
  size = length;
  return static_cast<unsigned char*>(std::malloc(length));
}

int KYArchive::freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret) {
  FreeBufRet_t scratch;
  if (!ret) ret = &scratch;
  ret->error = 0;
  if (!args) {
    ret->error = KYARCHIVE_ERR_ARGS;
    return ret->error;
  }
  std::shared_ptr<const void> kept;  // let go after the lock
  KyMutexHold hold(m_stateLock);
  auto it = m_outstanding.find(args->buffer);
  if (it == m_outstanding.end()) {
    KY_LOG_ERROR(0, "freeBuffer(%p): not a buffer of this reader, or freed already", args->buffer);
    ret->error = KYARCHIVE_ERR_BAD_BUFFER;
    return ret->error;
  }
  // A few buffers of up to 2 MiB are kept: the next reads, of the same size as a rule, need no
  // allocation, and what is kept stays small.
  constexpr std::size_t kSpareBuffers = 8;
  constexpr std::size_t kLargestSpare = 2u << 20;
  if (m_spare.size() < kSpareBuffers && it->second.size <= kLargestSpare) {
    m_spare.emplace_back(it->first, it->second.size);
  } else {
    std::free(args->buffer);
  }
  kept = std::move(it->second.payloadMemory);
  m_outstanding.erase(it);
  return KYARCHIVE_OK;
}

int KYArchive::closePipeline(ClosePipelineArgs_t* /*args*/, ClosePipelineRet_t* ret) {
  KyMutexHold hold(m_ioLock);
  if (m_conn) {
    breakLocked(KYARCHIVE_ERR_NOT_CONNECTED);
    m_retired.push_back(std::move(m_conn));
    KY_LOG(2, 0, "Pipeline to storage server %s closed", m_serverName.c_str());
  }
  if (ret) ret->error = 0;
  return KYARCHIVE_OK;
}

bool KYArchive::isPipeLineRunning() {
  KyMutexHold hold(m_ioLock);
  return m_conn && !m_conn->broken;
}

void KYArchive::setOptions(unsigned long long options) {
  KyMutexHold hold(m_stateLock);
  m_options |= options;
}

unsigned long long KYArchive::getOptions() {
  KyMutexHold hold(m_stateLock);
  return m_options;
}

void KYArchive::SetSequenceNumber(long long sequenceNumber) {
  KyMutexHold hold(m_stateLock);
  m_sequenceNumber = sequenceNumber;
}

void KYArchive::setSynthFullMode(bool on) {
  KyMutexHold hold(m_stateLock);
  m_synthFull = on;
}

void KYArchive::SetReaderId(int id) {
  KyMutexHold hold(m_stateLock);
  m_readerId = id;
}

int KYArchive::getReaderId() {
  KyMutexHold hold(m_stateLock);
  return m_readerId;
}

long long KYArchive::GetResourceConsumerId() {
  KyMutexHold hold(m_stateLock);
  return m_sequenceNumber ? m_sequenceNumber : 1;
}

int KYArchive::getCurrentVantor(char* out) {
  if (!out) return 0;
  std::string name;
  {
    KyMutexHold hold(m_ioLock);
    if (m_conn && !m_conn->broken) name = m_serverName;
  }
  if (name.empty()) {
    std::string host, port;
    if (!serverAddress(&host, &port, &name)) {
      out[0] = '\0';
      return 0;
    }
  }
  std::size_t n =
      name.size() < KYARCHIVE_VANTOR_NAME_MAX - 1 ? name.size() : KYARCHIVE_VANTOR_NAME_MAX - 1;
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
  return 1;
}

void KYArchive::SetUpdateCounterModule2(CUpdatePerfCounter* module) {
  KyMutexHold hold(m_stateLock);
  m_perfModule = module;
}

void KYArchive::SendRestorePerfCounters(bool final) {
  CUpdatePerfCounter* module;
  {
    KyMutexHold hold(m_stateLock);
    module = m_perfModule;
    if (!module) return;
    long long now = KyClock::instance().nowSeconds();
    if (!final && m_lastPerfReport != 0 && now - m_lastPerfReport < kPerfReportInterval) return;
    m_lastPerfReport = now;
  }
  // Outside the lock: the module reads counters and may call back into the reader.
  module->OnUpdatePerfCounter(performanceContext());
}

std::size_t KYArchive::outstandingBuffers() {
  KyMutexHold hold(m_stateLock);
  return m_outstanding.size();
}

unsigned long long KYArchive::buffersRead() {
  KyMutexHold hold(m_stateLock);
  return m_buffersRead;
}
