#include "archive/KYArchive.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "FSRRecords.h"
#include "PipelineBuffer.h"
#include "archive/KYArchiveReadAhead.h"
#include "foundation/KyClock.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "settings/KYPlatformInfo.h"

namespace {

// How long a connect may take before the server counts as unreachable.
constexpr int kConnectTimeoutMs = 5000;
// Seconds between two periodic performance reports.
constexpr long long kPerfReportInterval = 60;
// Without read-ahead, a part of a frame of at least this many bytes (a large payload) is
// received straight where it goes, without a copy.
constexpr std::size_t kDirectReceive = 64u << 10;
// A buffer of at least this many bytes has its payload start on a page.
constexpr std::size_t kAlignedBody = 64u << 10;

// How long a read may still wait: its time, and the deadline once a receive had to wait.
struct ReadWait {
  int ms = 0;
  bool deadlineSet = false;
  std::chrono::steady_clock::time_point deadline;
};

// The error of a read whose receive found no data: 0 when nothing came in time.
int receiveError(CKyNetwork::PartialRead got) {
  if (got == CKyNetwork::PartialRead::Closed) return KYARCHIVE_ERR_CLOSED;
  if (got == CKyNetwork::PartialRead::Failed) return KYARCHIVE_ERR_IO;
  return KYARCHIVE_OK;
}

}  // namespace

// The memory of the buffers handed out. A buffer is shared: the reader holds it until it is given
// back, and the item's writer may keep the payload in it for longer (ReadBufRet_t::owner). Its
// memory comes back here when its last holder lets it go, from any thread, also after the reader
// ended: a few buffers of up to 2 MiB are kept, so that the next reads, of the same size as a
// rule, need no allocation, and what is kept stays small.
struct KYArchive::BodyHome {
  static constexpr std::size_t kSpareBuffers = 8;
  static constexpr std::size_t kLargestSpare = 2u << 20;
  // Room at the start of a buffer's memory, before the buffer, for the count of its holders (its
  // shared pointer's control block, see BodyPlace): a buffer and its count are one allocation.
  // The control block takes 64 bytes with this library; BodyPlace checks at build time that it
  // fits.
  static constexpr std::size_t kCountRoom = 128;
  // A buffer's memory: the buffer starts `lead` bytes (kCountRoom at least) into what was
  // allocated.
  struct Memory {
    unsigned char* body;
    std::size_t size;  // bytes from `body` on
    std::size_t lead;
    unsigned char* base() const { return body - lead; }
    void release() const { std::free(base()); }
  };
  // The deleter of a buffer's shared pointer: nothing, as the count lies in the buffer's memory,
  // which goes back only once the count is gone (BodyPlace::deallocate).
  struct Keep {
    void operator()(unsigned char*) const noexcept {}
  };
  KyAnnotatedMutex lock;
  // Given back, for the next buffers: small ones, and large ones (kAlignedBody bytes and more),
  // kept apart so that neither kind crowds out the other.
  std::vector<Memory> spare[2] GUARDED_BY(lock);
  static int kind(std::size_t size) { return size >= kAlignedBody ? 1 : 0; }
  // The memory of a buffer its last holder let go: kept as a spare, or freed.
  void giveBack(const Memory& memory) {
    KyMutexHold hold(lock);
    auto& kept = spare[kind(memory.size)];
    if (kept.size() >= kSpareBuffers || memory.size > kLargestSpare) {
      memory.release();
      return;
    }
    try {
      kept.push_back(memory);
    } catch (const std::bad_alloc&) {
      memory.release();
    }
  }
  ~BodyHome() {
    KyMutexHold hold(lock);
    for (const auto& kept : spare) {
      for (const Memory& m : kept) m.release();
    }
  }
};

// The allocator of a buffer's shared pointer: its control block goes in the room before the
// buffer, so that handing a buffer out costs no allocation of its own, and the buffer's memory
// goes back to its home once the control block is gone, that is once its last holder let it go.
// Its home stays as long as a buffer of it lives.
template <class T>
struct KYArchive::BodyPlace {
  using value_type = T;
  std::shared_ptr<BodyHome> home;  // where the memory goes back
  BodyHome::Memory memory;         // the buffer's memory
  BodyPlace(std::shared_ptr<BodyHome> to, const BodyHome::Memory& of)
      : home(std::move(to)), memory(of) {}
  template <class U>
  BodyPlace(const BodyPlace<U>& other) : home(other.home), memory(other.memory) {}
  // Only the one control block of the buffer is ever allocated with it.
  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= BodyHome::kCountRoom && alignof(T) <= alignof(std::max_align_t),
                  "a buffer's control block fits the room before the buffer");
    if (n != 1) throw std::bad_alloc();
    return static_cast<T*>(static_cast<void*>(memory.base()));
  }
  void deallocate(T*, std::size_t) { home->giveBack(memory); }
  template <class U>
  bool operator==(const BodyPlace<U>& other) const {
    return memory.body == other.memory.body;
  }
  template <class U>
  bool operator!=(const BodyPlace<U>& other) const {
    return !(*this == other);
  }
};

// One connection to the storage server: the session's CKyNetwork on the socket, and the frame
// being assembled from the stream (pipeline buffers arrive as frames of type PL_FRAME_TYPE).
// The stream is received into a staging area in large reads and the frames are taken from it;
// a large payload's rest is received straight into its place. A pipeline frame's buffer header
// is taken first, on its own, so that a data payload whole in the read-ahead's chunk can be read
// where it stands.
struct KYArchive::Connection {
  std::unique_ptr<CKyNetwork> net;  // the connection; the session sends on it
  bool broken = false;              // reads fail from now on
  int brokenError = 0;              // the error that broke it
  FrameParse parse;                 // the frame in progress
  // the buffer handed out (the header, and the payload unless it is read where it stands)
  std::shared_ptr<unsigned char> body;
  std::size_t bodySize = 0;  // bytes of `body`
  // The buffer header of the frame in progress decoded, once it is whole: the frame's checks
  // when it is whole read it from here.
  PipelineHeaderStatus headStatus = PipelineHeaderStatus::BadMagic;
  PipelineBufferHeader head;
  bool inPlace = false;  // the payload is read where it stands in `stage`, at `there`
  unsigned char* there = nullptr;

  // Bytes received and not yet taken: stage[stageAt, stageEnd).
  std::shared_ptr<unsigned char> stage;
  std::size_t stageAt = 0;
  std::size_t stageEnd = 0;
  // The thread receiving ahead, when the reader has one (it ends before the connection).
  std::unique_ptr<ReadAhead> ahead;
  // With it: the stream offset of stage[0], the payloads it checked that were not passed yet,
  // and where the payload of the frame in progress starts.
  uint64_t stageStart = 0;
  // The list is kept, and what was passed is dropped from its front as the next chunk's come, so
  // that a chunk's outcomes cost no allocation once the list has grown.
  std::vector<CheckedPayload> checked;
  std::size_t checkedAt = 0;  // checked[0, checkedAt) passed
  uint64_t payloadAt = 0;

  // Whether the read-ahead found the payload at stream offset `at` of `length` bytes to have
  // the CRC `crc` (false: not checked there, or damaged).
  bool checkedSound(uint64_t at, uint32_t length, uint32_t crc) {
    while (checkedAt < checked.size() && checked[checkedAt].at < at) ++checkedAt;
    if (checkedAt == checked.size() || checked[checkedAt].at != at) return false;
    const CheckedPayload found = checked[checkedAt++];
    return found.length == length && found.crc == crc && found.sound;
  }

  ~Connection() { ahead.reset(); }

  // Up to `want` bytes of the stream into `into`: from what was received already, else from
  // the socket or the read-ahead (waiting at most `waitMs`) as ReceiveSome answers. With `want`
  // 0, only what was received is filled when it is empty.
  CKyNetwork::PartialRead receive(unsigned char* into, std::size_t want, int waitMs,
                                  std::size_t* got, int* errnum) {
    if (stageAt == stageEnd && ahead) {
      std::size_t size = 0;
      const CKyNetwork::PartialRead r =
          ahead->take(stage, size, checked, checkedAt, waitMs, errnum);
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
    *errnum = 0;
    if (want == 0) {
      *got = 0;
      return CKyNetwork::PartialRead::Data;
    }
    const std::size_t n = std::min(want, stageEnd - stageAt);
    std::memcpy(into, stage.get() + stageAt, n);
    stageAt += n;
    *got = n;
    return CKyNetwork::PartialRead::Data;
  }
  // The next bytes of the frame in progress, `want` at most, into `into` (`n` gets how many),
  // waiting as `wait` still may; a failure logged, naming `server`. The deadline is taken when
  // a receive of the read first has to wait: bytes received already, or waiting in the socket,
  // are taken without a look at the clock.
  CKyNetwork::PartialRead receivePart(unsigned char* into, std::size_t want, ReadWait& wait,
                                      std::size_t* n, const std::string& server) {
    const bool fromSocket = stageAt == stageEnd;
    int waitMs = 0;
    if (fromSocket && wait.deadlineSet) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            wait.deadline - std::chrono::steady_clock::now())
                            .count();
      waitMs = left > 0 ? static_cast<int>(left) : 0;
    }
    int errnum = 0;
    CKyNetwork::PartialRead got = receive(into, want, waitMs, n, &errnum);
    if (got == CKyNetwork::PartialRead::Timeout && fromSocket && !wait.deadlineSet && wait.ms > 0) {
      // Nothing in the socket yet: from now on the read waits, up to its time.
      wait.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.ms);
      wait.deadlineSet = true;
      got = receive(into, want, wait.ms, n, &errnum);
    }
    if (got == CKyNetwork::PartialRead::Closed) {
      KY_LOG_ERROR(0, "Storage server %s closed the connection", server.c_str());
    } else if (got == CKyNetwork::PartialRead::Failed) {
      KY_LOG_ERROR(0, "recv(storage server %s): %s", server.c_str(), std::strerror(errnum));
    }
    return got;
  }
  // Where the frame in progress goes on, and how many bytes it still needs there (`drop` for
  // a frame passed over).
  unsigned char* nextPart(unsigned char* drop, std::size_t dropSize, std::size_t* want) {
    if (unsigned char* room = parse.headerRoom(want)) return room;
    if (!parse.pipeline) {
      *want = std::min(dropSize, *want);
      return drop;
    }
    return *want > 0 ? body.get() + parse.bodyHave : nullptr;
  }
  // The PL_* type of the buffer in progress once its header is whole, else 0.
  unsigned long typeInProgress() const {
    PipelineBufferHeader h;
    return parse.pipeline && parse.headHave == PL_BUFFER_HEADER_SIZE &&
                   DecodePipelineBufferHeader(parse.head, &h) == PipelineHeaderStatus::Ok
               ? h.type
               : 0;
  }
  std::size_t payloadLength() const { return parse.bodyLength - PL_BUFFER_HEADER_SIZE; }
  void resetPartial() {
    body.reset();
    bodySize = 0;
    parse.reset();
    inPlace = false;
    there = nullptr;
  }
};

KYArchive::KYArchive(KYJobCtrlClient* client, bool /*registerWithJob*/, const char* name)
    : m_bodies(std::make_shared<BodyHome>()), m_client(client), m_clientName(name ? name : "") {
  KY_LOG(3, 0, "Archive reader created for client [%s]", m_clientName.c_str());
}

KYArchive::~KYArchive() {
  KyMutexHold io(m_ioLock);
  KyMutexHold hold(m_stateLock);
  m_outstanding.clear();
  m_spareBodies.clear();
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

int KYArchive::failLocked(ReadBufRet_t* ret, int error, bool breaks) {
  if (!ret->type && m_conn) ret->type = m_conn->typeInProgress();
  if (breaks) breakLocked(error);
  ret->error = error;
  return error;
}

int KYArchive::takeFrameHeaderLocked(ReadBufRet_t* ret) {
  const FrameParse& f = m_conn->parse;
  if (f.overLimit) {
    // A stream has no resynchronisation point: whatever follows cannot be trusted.
    KY_LOG_ERROR(0, "Frame of %zu bytes from storage server %s exceeds the limit", f.bodyLength,
                 m_serverName.c_str());
    return failLocked(ret, KYARCHIVE_ERR_STREAM, true);
  }
  if (f.type != PL_FRAME_TYPE) {
    KY_LOG(3, 0, "Dropping frame of type 0x%X (%zu bytes) from storage server %s", f.type,
           f.bodyLength, m_serverName.c_str());
  } else if (!f.pipeline) {
    KY_LOG_ERROR(0, "Pipeline frame of %zu bytes from storage server %s is too short", f.bodyLength,
                 m_serverName.c_str());
    return failLocked(ret, KYARCHIVE_ERR_STREAM, true);
  }
  return KYARCHIVE_OK;
}

int KYArchive::readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret) {
  if (!ret) {
    ReadBufRet_t scratch;
    return readBuffer(args, &scratch);
  }
  *ret = ReadBufRet_t();
  ReadWait wait;
  wait.ms = std::clamp(args ? args->waitMilliseconds : KYARCHIVE_READ_WAIT_MAX_MS, 0,
                       KYARCHIVE_READ_WAIT_MAX_MS);

  KyMutexHold hold(m_ioLock);
  if (!m_conn) return failLocked(ret, KYARCHIVE_ERR_NOT_CONNECTED, false);
  Connection& c = *m_conn;
  if (c.broken) {
    return failLocked(ret, c.brokenError ? c.brokenError : KYARCHIVE_ERR_NOT_CONNECTED, false);
  }
  for (;;) {
    if (c.parse.frameHave == 0) {
      // Between frames, what was received is filled first (as the frame header's receive would
      // fill it), so that the next frame may be taken whole from it.
      if (c.stageAt == c.stageEnd) {
        std::size_t n = 0;
        const CKyNetwork::PartialRead got = c.receivePart(nullptr, 0, wait, &n, m_serverName);
        if (got != CKyNetwork::PartialRead::Data) {
          // Nothing whole in time, or the connection is gone.
          const int error = receiveError(got);
          return error ? failLocked(ret, error, true) : KYARCHIVE_OK;
        }
      }
      int rc = KYARCHIVE_OK;
      if (takeWholeFrameLocked(ret, &rc)) return rc;
    }
    unsigned char drop[4096];
    std::size_t want = 0;
    unsigned char* into = c.nextPart(drop, sizeof drop, &want);
    std::size_t n = 0;
    if (want > 0) {
      const CKyNetwork::PartialRead got = c.receivePart(into, want, wait, &n, m_serverName);
      if (got != CKyNetwork::PartialRead::Data) {
        const int error = receiveError(got);
        return error ? failLocked(ret, error, true) : KYARCHIVE_OK;
      }
    }
    const FrameParse::Step step = c.parse.took(n);
    if (step == FrameParse::Step::FrameHeader && takeFrameHeaderLocked(ret) != KYARCHIVE_OK) {
      return ret->error;
    }
    if (step == FrameParse::Step::BufferHeader && !startBodyLocked()) {
      KY_LOG_ERROR(0, "Cannot allocate a buffer of %zu bytes", c.parse.bodyLength);
      return failLocked(ret, KYARCHIVE_ERR_NO_MEMORY, true);
    }
    if (!c.parse.whole()) continue;
    if (!c.parse.pipeline) {
      c.resetPartial();
      continue;
    }
    return handOutLocked(ret);
  }
}

int KYArchive::handOutLocked(ReadBufRet_t* ret) {
  // A whole frame: check the buffer in it and hand it out.
  Connection& c = *m_conn;
  std::shared_ptr<unsigned char> whole = std::move(c.body);
  const std::size_t wholeSize = c.bodySize;
  unsigned char* const there = c.inPlace ? c.there : nullptr;
  const uint64_t payloadAt = c.payloadAt;
  const std::size_t wholeLength = c.parse.bodyLength;
  const PipelineBufferHeader h = c.head;
  PipelineHeaderStatus hs = c.headStatus;
  c.resetPartial();
  if (hs == PipelineHeaderStatus::Ok && h.length != wholeLength - PL_BUFFER_HEADER_SIZE) {
    hs = PipelineHeaderStatus::TooLarge;
  }
  if (hs != PipelineHeaderStatus::Ok) {
    // The frame was whole, so the stream is still in step; only this read fails.
    KY_LOG_ERROR(0, "Malformed buffer from storage server %s: %s", m_serverName.c_str(),
                 PipelineHeaderStatusText(hs));
    return failLocked(ret, KYARCHIVE_ERR_STREAM, false);
  }
  unsigned char* const buffer = whole.get();
  unsigned char* payload = there ? there : buffer + PL_BUFFER_HEADER_SIZE;
  // Checked already by the read-ahead as it received the bytes, else here.
  const bool sound =
      (c.ahead && c.checkedSound(payloadAt, h.length, h.crc)) || Crc32c(payload, h.length) == h.crc;
  if (!sound) {
    KY_LOG_ERROR(0, "Damaged %s buffer (offset %llu, %u bytes) from storage server %s",
                 PipelineBufferTypeName(h.type), static_cast<unsigned long long>(h.offset),
                 h.length, m_serverName.c_str());
    ret->type = h.type;
    return failLocked(ret, KYARCHIVE_ERR_CRC, false);
  }
  // The memory the payload lies in: the chunk it was received in, or the buffer.
  std::shared_ptr<const void> owner =
      there ? std::shared_ptr<const void>(c.stage) : std::shared_ptr<const void>(whole);
  {
    KyMutexHold state(m_stateLock);
    listOutLocked(buffer, std::move(whole), wholeSize,
                  there ? owner : std::shared_ptr<const void>());
  }
  ret->buffer = buffer;
  ret->payload = payload;
  ret->length = h.length;
  ret->type = h.type;
  ret->owner = std::move(owner);
  return KYARCHIVE_OK;
}

bool KYArchive::takeWholeFrameLocked(ReadBufRet_t* ret, int* rc) {
  Connection& c = *m_conn;
  constexpr std::size_t kFrameHead = CKyNetwork::kFrameHeaderLength;
  const std::size_t staged = c.stageEnd - c.stageAt;
  if (staged < kFrameHead + PL_BUFFER_HEADER_SIZE) return false;
  unsigned char* const frame = c.stage.get() + c.stageAt;
  CKyNetwork::FrameHeader f;
  if (!CKyNetwork::ParseFrameHeader(frame, &f) || f.type != PL_FRAME_TYPE ||
      f.length < PL_BUFFER_HEADER_SIZE || staged - kFrameHead < f.length) {
    return false;
  }
  const unsigned char* const head = frame + kFrameHead;
  unsigned char* const payload = frame + kFrameHead + PL_BUFFER_HEADER_SIZE;
  const uint64_t payloadAt = c.stageStart + c.stageAt + kFrameHead + PL_BUFFER_HEADER_SIZE;
  PipelineBufferHeader h;
  PipelineHeaderStatus hs = DecodePipelineBufferHeader(head, &h);
  if (hs == PipelineHeaderStatus::Ok && h.length != f.length - PL_BUFFER_HEADER_SIZE) {
    hs = PipelineHeaderStatus::TooLarge;
  }
  // As startBodyLocked decides: a sound data payload stays where it stands in the read-ahead's
  // chunk while the chunks so held stay few.
  const bool inPlace = hs == PipelineHeaderStatus::Ok && h.type == PL_DATA && h.length > 0 &&
                       c.ahead && c.ahead->mayKeepInPlace();
  const std::size_t bodyBytes = inPlace ? PL_BUFFER_HEADER_SIZE : f.length;
  // Checked in the order handOutLocked checks.
  const bool sound =
      hs == PipelineHeaderStatus::Ok && ((c.ahead && c.checkedSound(payloadAt, h.length, h.crc)) ||
                                         Crc32c(payload, h.length) == h.crc);
  if (!sound) {
    // Piece by piece the frame's buffer is had before the checks, and no buffer to be had breaks
    // the connection: that read, without one, is left to the piecewise path.
    std::size_t size = 0;
    if (!takeBody(bodyBytes, &size)) return false;
    c.stageAt += kFrameHead + f.length;
    if (hs != PipelineHeaderStatus::Ok) {
      KY_LOG_ERROR(0, "Malformed buffer from storage server %s: %s", m_serverName.c_str(),
                   PipelineHeaderStatusText(hs));
      *rc = failLocked(ret, KYARCHIVE_ERR_STREAM, false);
      return true;
    }
    KY_LOG_ERROR(0, "Damaged %s buffer (offset %llu, %u bytes) from storage server %s",
                 PipelineBufferTypeName(h.type), static_cast<unsigned long long>(h.offset),
                 h.length, m_serverName.c_str());
    ret->type = h.type;
    *rc = failLocked(ret, KYARCHIVE_ERR_CRC, false);
    return true;
  }
  // The memory the payload lies in, when it stays where it was received.
  std::shared_ptr<const void> chunk;
  if (inPlace) chunk = c.stage;
  // A spare is taken and the buffer listed under one hold; the bytes are copied after it, as
  // nothing reaches the buffer before this read answers it.
  std::size_t size = 0;
  std::shared_ptr<unsigned char> body;
  {
    KyMutexHold state(m_stateLock);
    if (bodyBytes < kAlignedBody) body = takeSpareLocked(bodyBytes, &size);
    if (body) {
      c.stageAt += kFrameHead + f.length;
      listOutLocked(body.get(), body, size, chunk);
    }
  }
  if (!body) {
    body = newBody(bodyBytes, &size);
    if (!body) return false;
    c.stageAt += kFrameHead + f.length;
    KyMutexHold state(m_stateLock);
    listOutLocked(body.get(), body, size, chunk);
  }
  std::memcpy(body.get(), head, bodyBytes);
  ret->buffer = body.get();
  ret->payload = inPlace ? payload : body.get() + PL_BUFFER_HEADER_SIZE;
  ret->length = h.length;
  ret->type = h.type;
  if (inPlace) {
    ret->owner = std::move(chunk);
  } else {
    ret->owner = std::move(body);
  }
  *rc = KYARCHIVE_OK;
  return true;
}

bool KYArchive::startBodyLocked() {
  Connection& c = *m_conn;
  c.headStatus = DecodePipelineBufferHeader(c.parse.head, &c.head);
  const PipelineBufferHeader& h = c.head;
  c.payloadAt = c.stageStart + c.stageAt;
  // Only the payload of a sound PL_DATA header is read where it stands: its length is known to
  // be the frame's. The whole payload received ahead already stays where it stands, while the
  // chunks so held stay few. (Only in the read-ahead's chunks: the reader's own stage is
  // received into again.)
  if (c.headStatus == PipelineHeaderStatus::Ok && h.type == PL_DATA && h.length > 0 &&
      h.length == c.payloadLength() && c.ahead && c.stage && c.stageEnd - c.stageAt >= h.length &&
      c.ahead->mayKeepInPlace()) {
    c.there = c.stage.get() + c.stageAt;
    c.inPlace = true;
    c.stageAt += h.length;
    c.parse.bodyHave = c.parse.bodyLength;
  }
  c.body = takeBody(c.inPlace ? PL_BUFFER_HEADER_SIZE : c.parse.bodyLength, &c.bodySize);
  if (!c.body) return false;
  std::memcpy(c.body.get(), c.parse.head, PL_BUFFER_HEADER_SIZE);
  return true;
}

void KYArchive::setReadAhead(bool on) {
  KyMutexHold state(m_stateLock);
  m_readAhead = on;
}

void KYArchive::listOutLocked(unsigned char* buffer, std::shared_ptr<unsigned char> memory,
                              std::size_t size, std::shared_ptr<const void> payloadMemory) {
  m_outstanding.push_back(Outstanding{buffer, std::move(memory), size, std::move(payloadMemory)});
  ++m_buffersRead;
}

std::shared_ptr<unsigned char> KYArchive::takeSpareLocked(std::size_t length, std::size_t* size) {
  // The same fit as the home's spares: a payload the writer keeps holds little more.
  for (std::size_t i = m_spareBodies.size(); i-- > 0;) {
    SpareBody& spare = m_spareBodies[i];
    if (spare.size < length || spare.size / 2 > length) continue;
    std::shared_ptr<unsigned char> memory = std::move(spare.memory);
    *size = spare.size;
    // The spares keep no order: the last one takes the place of the one taken.
    if (&spare != &m_spareBodies.back()) spare = std::move(m_spareBodies.back());
    m_spareBodies.pop_back();
    return memory;
  }
  return nullptr;
}

std::shared_ptr<unsigned char> KYArchive::takeBody(std::size_t length, std::size_t* size) {
  if (length < kAlignedBody) {
    KyMutexHold state(m_stateLock);
    if (std::shared_ptr<unsigned char> spare = takeSpareLocked(length, size)) return spare;
  }
  return newBody(length, size);
}

std::shared_ptr<unsigned char> KYArchive::newBody(std::size_t length, std::size_t* size) {
  BodyHome::Memory memory{nullptr, length, 0};
  {
    // A spare of at most twice the length: a payload the writer keeps holds little more.
    KyMutexHold hold(m_bodies->lock);
    auto& spare = m_bodies->spare[BodyHome::kind(length)];
    for (std::size_t i = spare.size(); i-- > 0;) {
      if (spare[i].size < length || spare[i].size / 2 > length) continue;
      memory = spare[i];
      // The spares keep no order: the last one takes the place of the one taken.
      spare[i] = spare.back();
      spare.pop_back();
      break;
    }
  }
  if (!memory.body && length >= kAlignedBody) {
    // The payload of a large buffer starts on a page: the volume writer writes it from there to
    // its device past the page cache.
    constexpr std::size_t kPage = 4096;
    static_assert(kPage - PL_BUFFER_HEADER_SIZE >= BodyHome::kCountRoom, "room for the count");
    void* base = nullptr;
    if (::posix_memalign(&base, kPage, kPage + length) == 0) {
      memory.lead = kPage - PL_BUFFER_HEADER_SIZE;
      memory.body = static_cast<unsigned char*>(base) + memory.lead;
    }
  } else if (!memory.body) {
    if (void* base = std::malloc(BodyHome::kCountRoom + length)) {
      memory.lead = BodyHome::kCountRoom;
      memory.body = static_cast<unsigned char*>(base) + memory.lead;
    }
  }
  if (!memory.body) return nullptr;
  try {
    *size = memory.size;
    return std::shared_ptr<unsigned char>(memory.body, BodyHome::Keep(),
                                          BodyPlace<unsigned char>(m_bodies, memory));
  } catch (const std::bad_alloc&) {
    memory.release();
    return nullptr;
  }
}

int KYArchive::freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret) {
  FreeBufRet_t scratch;
  if (!ret) ret = &scratch;
  ret->error = 0;
  if (!args) {
    ret->error = KYARCHIVE_ERR_ARGS;
    return ret->error;
  }
  Outstanding held;  // let go after the lock: its memory goes back to its home
  KyMutexHold hold(m_stateLock);
  auto it = std::find_if(m_outstanding.rbegin(), m_outstanding.rend(),
                         [args](const Outstanding& o) { return o.buffer == args->buffer; });
  if (it == m_outstanding.rend()) {
    KY_LOG_ERROR(0, "freeBuffer(%p): not a buffer of this reader, or freed already", args->buffer);
    ret->error = KYARCHIVE_ERR_BAD_BUFFER;
    return ret->error;
  }
  held = std::move(*it);
  // The list keeps no order: the last one takes the place of the one given back.
  if (&*it != &m_outstanding.back()) *it = std::move(m_outstanding.back());
  m_outstanding.pop_back();
  // A small buffer nothing else holds stays here whole for the next read. The count is read
  // relaxed: the copy's increment, which acquires, orders the memory's reuse after the release of
  // a holder on another thread.
  if (held.size < kAlignedBody && m_spareBodies.size() < BodyHome::kSpareBuffers &&
      held.memory.use_count() == 1) {
    const std::shared_ptr<unsigned char> ordered = held.memory;
    try {
      m_spareBodies.push_back(SpareBody{std::move(held.memory), held.size});
    } catch (const std::bad_alloc&) {
      // Not kept: it goes back to its home after the lock.
    }
  }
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
