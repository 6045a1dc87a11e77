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

}  // namespace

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
