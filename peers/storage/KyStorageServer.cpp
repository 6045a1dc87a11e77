#include "KyStorageServer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "KyArchiveFile.h"
#include "PipelineBuffer.h"
#include "log/LogWriter.h"
#include "messaging/CKyListener.h"
#include "messaging/CKyNetwork.h"

namespace {

// Longest wait of one receive, so that the receive thread sees stop() within this time even if
// Shutdown() did not wake it.
constexpr int kReceiveWaitSeconds = 1;
// Longest wait of one accept.
constexpr int kAcceptWaitMs = 500;
// Buffers go out in batches: small ones are gathered until this many bytes wait or the stream
// thread has nothing more to do, so that a run of small items costs one send, not one per
// buffer. A buffer of at least kDirectBytes goes out from the archive file's window at once,
// with what was gathered before it.
constexpr std::size_t kBatchBytes = 256u << 10;
constexpr std::size_t kDirectBytes = 32u << 10;
// The archive file's buffers are gathered where the file read them (it keeps them until the
// batch is sent); a batch also goes out once the file holds this many stores for them, so that
// a sparse run of seeks does not keep much of the file.
constexpr std::size_t kKeptStores = 2;

}  // namespace

// One session's connection: the receive thread turns control messages into work, the stream
// thread does the work in order and sends the buffers.
class KyStorageServer::Connection {
 public:
  Connection(KyStorageServer* server, int number, std::unique_ptr<CKyNetwork> net)
      : m_server(server), m_number(number), m_net(std::move(net)) {}

  ~Connection() {
    shutdown();
    join();
  }

  void start() {
    m_receiveThread = std::thread(&Connection::receiveLoop, this);
    m_streamThread = std::thread(&Connection::streamLoop, this);
  }

  // Ends both threads soon: the socket is shut down and the queue woken.
  void shutdown() {
    m_net->Shutdown();
    {
      std::lock_guard<std::mutex> hold(m_queueLock);
      m_ending = true;
      m_abort = true;
    }
    m_queueChanged.notify_all();
  }

  void join() {
    if (m_receiveThread.joinable()) m_receiveThread.join();
    if (m_streamThread.joinable()) m_streamThread.join();
  }

 private:
  // What the stream thread does, in the order the messages came.
  struct Work {
    // SeekArray: a seek array came (its entries follow as Seek work): the archive is read by
    // seeks, so its close streams nothing more, also when the array has no entry.
    enum Kind { Open, SeekArray, Seek, ReadAll, Marker, Close, Stop } kind;
    uint64_t value = 0;  // open: archive file id; seek: offset; marker: its count
    uint64_t flags = 0;  // seek: the entry's flags
  };

  void push(Work w) {
    {
      std::lock_guard<std::mutex> hold(m_queueLock);
      m_queue.push_back(w);
    }
    m_queueChanged.notify_all();
  }

  void receiveLoop();
  void handleMessage(unsigned long type, kysDatabuf_v2& buffer);
  template <typename Array>
  void queueSeeks(unsigned long type, const Array* array);

  void streamLoop();
  void doOpen(uint64_t archiveFileId);
  void doClose(bool afterStop);
  // Streams the item starting at `offset`.
  void streamItem(uint64_t offset);
  // Streams the whole archive file, going on after damaged items.
  void streamAll();
  // Sends the buffer now in m_file (gathered, or at once); false when the connection is gone or
  // must be cut.
  bool sendFileBuffer();
  // Gathers a frame body for the next batch, copied, or where it lies when `kept` (a buffer of
  // m_file, kept by it until the batch is sent); sends the batch when it is full.
  bool gather(const unsigned char* body, std::size_t length, bool kept = false);
  // Sends what was gathered, then `length` bytes of `body` as one more frame (none when null).
  bool flush(const unsigned char* body = nullptr, std::size_t length = 0);
  // Sends a buffer the server makes itself and records it.
  bool sendOwn(uint32_t type, const void* payload, uint32_t length, uint64_t recordValue,
               const std::string& text);
  bool sendReadError(uint64_t offset, const std::string& why);
  bool aborted() { return m_abort.load(); }

  KyStorageServer* m_server;          // the server (outlives the connection)
  const int m_number;                 // connection number, from 1
  std::unique_ptr<CKyNetwork> m_net;  // the session's connection
  std::thread m_receiveThread;        // receives control messages
  std::thread m_streamThread;         // streams buffers

  std::mutex m_queueLock;                  // guards m_queue and m_ending
  std::condition_variable m_queueChanged;  // work arrived or the connection ends
  std::deque<Work> m_queue;                // work not yet done
  bool m_ending = false;                   // the connection ends: the stream thread leaves
  std::atomic<bool> m_abort{false};        // stop: the buffers being streamed are dropped

  // Stream thread only.
  // The open archive file. Read ahead: its next buffers are read and checked while the stream
  // thread sends, and the read-ahead ends with the file's close (a close, a stop, the next open,
  // the connection's end).
  KyArchiveFile m_file{KyArchiveFile::ReadAhead::On};
  bool m_archiveOpen = false;        // an open arrived and no close or stop since
  bool m_archiveFailed = false;      // the open archive file could not be opened
  bool m_streamedSinceOpen = false;  // a seek array or read-all came since the open
  uint64_t m_archiveFileId = 0;      // id of the open archive file
  uint64_t m_lastSeekOffset = 0;     // offset of the previous seek entry
  bool m_lastSeekHeld = false;       // the previous seek entry announced the same offset again
  // One frame body of the batch: in m_file's kept bytes, or copied into m_batch.
  struct Gathered {
    const unsigned char* kept;  // where it lies in m_file's kept bytes; null: copied
    std::size_t at;             // copied: where it begins in m_batch
    std::size_t length;         // its bytes
  };
  std::vector<unsigned char> m_batch;          // frame bodies copied, one after the other
  std::vector<Gathered> m_gathered;            // every frame body of the batch, in order
  std::size_t m_batchBytes = 0;                // bytes of the batch's bodies
  bool m_batchKept = false;                    // a body of the batch lies in m_file's kept bytes
  std::vector<CKyNetwork::FrameBody> m_parts;  // the bodies of one send (kept for its storage)
  // A stop came on this connection: the job is ending, so an archive file opened and closed
  // after it without a seek array or read-all streams nothing (before a stop, such a close
  // sends the whole file).
  bool m_stopped = false;
};

// ---- receive thread ---------------------------------------------------------------------------

void KyStorageServer::Connection::receiveLoop() {
  for (;;) {
    unsigned long type = 0;
    kysDatabuf_v2 buffer;
    bool retry = false;
    CZuError error =
        m_net->ReceiveXDRMessage(&type, &buffer, nullptr, 0, kReceiveWaitSeconds, retry);
    if (error.IsError()) {
      if (retry && !m_server->m_stopping.load()) continue;
      break;
    }
    handleMessage(type, buffer);
    m_net->FreeReceivedMessage(type, &buffer);
  }
  // The session is gone: the stream thread ends too.
  {
    std::lock_guard<std::mutex> hold(m_queueLock);
    m_ending = true;
    m_abort = true;
  }
  m_queueChanged.notify_all();
}

template <typename Array>
void KyStorageServer::Connection::queueSeeks(unsigned long type, const Array* array) {
  KyStorageRecord r;
  r.connection = m_number;
  r.type = type;
  push(Work{Work::SeekArray});
  const bool recorded = m_server->m_recordOffsets.load();
  if (array && array->entries) {
    for (uint32_t i = 0; i < array->count; ++i) {
      if (recorded) r.offsets.push_back(array->entries[i].offset);
      Work w{Work::Seek};
      w.value = array->entries[i].offset;
      w.flags = array->entries[i].flags;
      push(w);
    }
  }
  m_server->record(std::move(r));
}

void KyStorageServer::Connection::handleMessage(unsigned long type, kysDatabuf_v2& buffer) {
  char* data = buffer.getDataBuffer();
  KyStorageRecord r;
  r.connection = m_number;
  r.type = type;
  switch (type) {
    case FSR_MSG_OPEN_ARCHIVE: {
      const FSROpenArchive* open = reinterpret_cast<const FSROpenArchive*>(data);
      if (!open) break;
      r.archiveFileId = open->archiveFileId;
      r.copyId = open->copyId;
      r.archiveGroup = open->archiveGroup;
      KY_LOG(2, 0, "Storage connection %d: open of archive file %llu copy %llu", m_number,
             static_cast<unsigned long long>(open->archiveFileId),
             static_cast<unsigned long long>(open->copyId));
      // Noted before the stream thread can answer it, so that the open stands before its answer.
      m_server->record(r);
      Work w{Work::Open};
      w.value = open->archiveFileId;
      push(w);
      return;
    }
    case FSR_MSG_SEEK_TO_OFFSET:
      queueSeeks(type, reinterpret_cast<const FSRSeekArchiveArray*>(data));
      return;
    case FSR_MSG_NAS_SEEK_TO_OFFSET:
      queueSeeks(type, reinterpret_cast<const FSRNasSeekArchiveArray*>(data));
      return;
    case FSR_MSG_SEEK_TO_OFFSET_10:
      queueSeeks(type, reinterpret_cast<const FSRSeekArchiveArray_10*>(data));
      return;
    case FSR_MSG_SEEK_TO_OFFSET_10_V2:
      queueSeeks(type, reinterpret_cast<const FSRSeekArchiveArray_10_V2*>(data));
      return;
    case FSR_MSG_SEEK_MARKER: {
      const FSRProbeRstHead* marker = reinterpret_cast<const FSRProbeRstHead*>(data);
      Work w{Work::Marker};
      w.value = marker ? static_cast<uint64_t>(marker->numMsgs) : 0;
      r.value = w.value;
      push(w);
      break;
    }
    case FSR_MSG_READ_ALL:
      push(Work{Work::ReadAll});
      break;
    case FSR_MSG_CLOSE_ARCHIVE:
      push(Work{Work::Close});
      break;
    case FSR_MSG_STOP: {
      // Whatever was asked for before the stop is no longer wanted; only the archive state
      // (open, close) keeps its order.
      {
        std::lock_guard<std::mutex> hold(m_queueLock);
        std::deque<Work> kept;
        for (const Work& w : m_queue) {
          if (w.kind == Work::Open || w.kind == Work::Close) kept.push_back(w);
        }
        m_queue.swap(kept);
        m_abort = true;
        m_queue.push_back(Work{Work::Stop});
      }
      m_queueChanged.notify_all();
      KY_LOG(2, 0, "Storage connection %d: stop", m_number);
      break;
    }
    case FSR_MSG_SNAP_SRC_PATH: {
      const FSRSnapSrcPath* snap = reinterpret_cast<const FSRSnapSrcPath*>(data);
      if (snap && snap->path) r.text = snap->path;
      break;
    }
    case FSR_MSG_OPEN_CHUNK: {
      const FSROpenChunk* chunk = reinterpret_cast<const FSROpenChunk*>(data);
      if (chunk) r.value = static_cast<uint64_t>(chunk->chunkId);
      break;
    }
    default:
      // Keep-alive, restore end, snapshot path arrays and the rest: noted, nothing to send.
      break;
  }
  m_server->record(std::move(r));
}

// ---- stream thread ----------------------------------------------------------------------------

void KyStorageServer::Connection::streamLoop() {
  for (;;) {
    Work w;
    {
      std::unique_lock<std::mutex> hold(m_queueLock);
      if (m_queue.empty() && !m_ending && !m_gathered.empty()) {
        // Nothing more to do for now: what was gathered goes out before the wait.
        hold.unlock();
        flush();
        hold.lock();
      }
      m_queueChanged.wait(hold, [this] { return m_ending || !m_queue.empty(); });
      if (m_ending) return;
      w = m_queue.front();
      m_queue.pop_front();
      // The abort of a stop covers the work queued before it; the stop itself clears it.
      if (w.kind == Work::Stop) m_abort = false;
    }
    switch (w.kind) {
      case Work::Open:
        doOpen(w.value);
        break;
      case Work::SeekArray:
        if (m_archiveOpen) m_streamedSinceOpen = true;
        break;
      case Work::Seek:
        if (!m_archiveOpen) {
          KY_LOG(1, 0, "Storage connection %d: seek to %llu without an open archive", m_number,
                 static_cast<unsigned long long>(w.value));
          break;
        }
        m_streamedSinceOpen = true;
        if (m_archiveFailed) break;  // the open already reported the read error
        // An entry that announced the same offset again asks for one item, not two.
        if (m_lastSeekHeld && w.value == m_lastSeekOffset) {
          m_lastSeekHeld = (w.flags & SEEK_ARCHIVE_PRE_HDR_HOLD) != 0;
          break;
        }
        m_lastSeekOffset = w.value;
        m_lastSeekHeld = (w.flags & SEEK_ARCHIVE_PRE_HDR_HOLD) != 0;
        streamItem(w.value);
        break;
      case Work::ReadAll:
        if (!m_archiveOpen) break;
        m_streamedSinceOpen = true;
        if (!m_archiveFailed) streamAll();
        break;
      case Work::Marker: {
        unsigned char reply[PL_PROBE_REPLY_SIZE];
        EncodeProbeReply(w.value, PL_PROBE_REPLY_GRANT, reply);
        sendOwn(PL_FS_PROBE_REPLY, reply, sizeof reply, w.value, std::string());
        break;
      }
      case Work::Close:
        doClose(false);
        break;
      case Work::Stop:
        m_stopped = true;
        doClose(true);
        break;
    }
  }
}

void KyStorageServer::Connection::doOpen(uint64_t archiveFileId) {
  if (m_archiveOpen) {
    // A session opens the next archive only after closing the last; end the old one anyway so
    // that a reader of it is not left waiting.
    doClose(false);
  }
  m_archiveOpen = true;
  m_archiveFailed = false;
  m_streamedSinceOpen = false;
  m_lastSeekHeld = false;
  m_archiveFileId = archiveFileId;
  const std::string path = m_server->m_dir + "/" + std::to_string(archiveFileId) + ".kyarc";
  // The open's answer, before anything of the archive: opened, or the read error of a file that
  // cannot be opened (the session takes the first buffer after an open as its result).
  if (!m_file.open(path)) {
    m_archiveFailed = true;
    KY_LOG_ERROR(0, "Storage connection %d: %s", m_number, m_file.error().c_str());
    sendReadError(0, m_file.error());
    return;
  }
  sendOwn(PL_AFILE_OPENED, nullptr, 0, archiveFileId, std::string());
}

void KyStorageServer::Connection::doClose(bool afterStop) {
  if (!m_archiveOpen) return;
  if (!afterStop && !m_stopped && !m_archiveFailed && !m_streamedSinceOpen) streamAll();
  // The file's kept buffers go with its close: what was gathered of them goes out first.
  if (m_batchKept) flush();
  m_file.close();
  m_archiveOpen = false;
  sendOwn(PL_FS_CLOSE_AFILE, nullptr, 0, m_archiveFileId, std::string());
}

bool KyStorageServer::Connection::sendFileBuffer() {
  const bool sent = m_file.length() >= kDirectBytes ? flush(m_file.data(), m_file.length())
                                                    : gather(m_file.data(), m_file.length(), true);
  if (!sent) return false;
  if (m_server->countStreamed()) {
    KY_LOG(1, 0, "Storage connection %d: cut by the test fault", m_number);
    flush();
    m_net->Shutdown();
    return false;
  }
  if (m_server->holdDue()) {
    // What was sent before the hold reaches the session first.
    if (!flush()) return false;
    m_server->waitWhileHeld();
  }
  return true;
}

bool KyStorageServer::Connection::gather(const unsigned char* body, std::size_t length, bool kept) {
  if (kept) {
    m_file.keep();
    m_gathered.push_back({body, 0, length});
    m_batchKept = true;
  } else {
    m_gathered.push_back({nullptr, m_batch.size(), length});
    m_batch.insert(m_batch.end(), body, body + length);
  }
  m_batchBytes += length;
  return (m_batchBytes < kBatchBytes && m_file.keptStores() < kKeptStores) || flush();
}

bool KyStorageServer::Connection::flush(const unsigned char* body, std::size_t length) {
  m_parts.clear();
  for (const Gathered& g : m_gathered) {
    m_parts.push_back({g.kept ? g.kept : m_batch.data() + g.at, g.length});
  }
  if (body) m_parts.push_back({body, length});
  m_batch.clear();
  m_gathered.clear();
  m_batchBytes = 0;
  m_batchKept = false;
  if (m_parts.empty()) return true;
  CZuError error = m_net->SendFrames(PL_FRAME_TYPE, m_parts.data(), m_parts.size());
  // Sent (or never to be): the file may read over the buffers it kept for the batch.
  m_file.releaseKept();
  return !error.IsError();
}

bool KyStorageServer::Connection::sendOwn(uint32_t type, const void* payload, uint32_t length,
                                          uint64_t recordValue, const std::string& text) {
  std::vector<unsigned char> bytes(PL_BUFFER_HEADER_SIZE + length);
  EncodePipelineBufferHeader(type, 0, payload, length, bytes.data());
  if (length) std::memcpy(bytes.data() + PL_BUFFER_HEADER_SIZE, payload, length);
  // Noted before it goes out, so that whoever receives it finds it noted already.
  KyStorageRecord r;
  r.kind = KyStorageRecord::Sent;
  r.connection = m_number;
  r.type = type;
  r.archiveFileId = m_archiveFileId;
  r.value = recordValue;
  r.text = text;
  m_server->record(std::move(r));
  return gather(bytes.data(), bytes.size());
}

bool KyStorageServer::Connection::sendReadError(uint64_t offset, const std::string& why) {
  PipelineReadError e;
  e.archiveId = static_cast<uint32_t>(m_archiveFileId);
  e.offset = offset;
  unsigned char payload[PL_READ_ERR_SIZE];
  EncodeReadError(e, payload);
  return sendOwn(PL_FS_READ_ERR, payload, sizeof payload, offset, why);
}

void KyStorageServer::Connection::streamItem(uint64_t offset) {
  uint64_t pos = offset;
  bool first = true;
  bool sawHeader = false;
  while (!aborted()) {
    KyArchiveFile::Status st = m_file.readAt(pos);
    if (st == KyArchiveFile::Status::End && !first) return;  // the file ends with the item
    if (st != KyArchiveFile::Status::Ok) {
      KY_LOG_ERROR(0, "Storage connection %d: item at %llu: %s", m_number,
                   static_cast<unsigned long long>(offset), m_file.error().c_str());
      // The item is named by the offset it was asked for, so the session can tell which.
      sendReadError(offset, m_file.error());
      return;
    }
    const uint32_t type = m_file.header().type;
    // The next item begins: the asked-for one had no end of its own.
    if (!first && (type == PL_FS_PREHDR || (type == PL_FS_HDR && sawHeader))) return;
    if (!sendFileBuffer()) return;
    if (type == PL_FS_HDR) sawHeader = true;
    if (type == PL_FS_EOF || type == PL_FS_BAD_FILE) return;
    pos = m_file.nextOffset();
    first = false;
  }
}

void KyStorageServer::Connection::streamAll() {
  uint64_t pos = 0;
  uint64_t itemStart = 0;      // offset of the item in progress (what a read error names)
  uint32_t previousType = 0;   // type of the previous buffer that was read whole
  bool skipping = false;       // dropping the rest of a damaged item
  bool resumeAtHeader = true;  // while skipping: a header begins the next item
  while (!aborted()) {
    KyArchiveFile::Status st = m_file.readAt(pos);
    if (st == KyArchiveFile::Status::End) return;
    if (st == KyArchiveFile::Status::Ok) {
      const uint32_t type = m_file.header().type;
      const bool startsItem =
          type == PL_FS_PREHDR || (type == PL_FS_HDR && previousType != PL_FS_PREHDR);
      if (skipping) {
        if (type == PL_FS_PREHDR || (type == PL_FS_HDR && resumeAtHeader)) {
          skipping = false;  // the next item: send it below
        } else {
          // A damaged pre-header's own header still belongs to the damaged item.
          if (type == PL_FS_HDR) resumeAtHeader = true;
          if (type == PL_FS_EOF || type == PL_FS_BAD_FILE) skipping = false;
          previousType = type;
          pos = m_file.nextOffset();
          continue;
        }
      }
      if (startsItem) itemStart = pos;
      if (!sendFileBuffer()) return;
      previousType = type;
      pos = m_file.nextOffset();
      continue;
    }
    KY_LOG_ERROR(0, "Storage connection %d: %s", m_number, m_file.error().c_str());
    // Damage inside an item already reported is the same loss: one read error per item.
    if (!skipping && !sendReadError(itemStart, m_file.error())) return;
    if (st == KyArchiveFile::Status::BadCrc) {
      // The header was sound, so the stream goes on right after the damaged buffer.
      const uint32_t type = m_file.header().type;
      if (type == PL_FS_PREHDR || type == PL_FS_HDR) itemStart = pos;
      skipping = type != PL_FS_EOF && type != PL_FS_BAD_FILE;
      resumeAtHeader = type != PL_FS_PREHDR;
      previousType = type;
      pos = m_file.nextOffset();
      continue;
    }
    if (st == KyArchiveFile::Status::BadHeader) {
      // Nothing of the buffer can be trusted, not even its length: find the next sound header.
      pos = m_file.resyncAfter(pos);
      skipping = true;
      resumeAtHeader = true;
      previousType = 0;
      continue;
    }
    return;  // short file or failed read: nothing after it can be had
  }
}

// ---- server -----------------------------------------------------------------------------------

KyStorageServer::KyStorageServer(std::string archiveDir) : m_dir(std::move(archiveDir)) {}

KyStorageServer::~KyStorageServer() { stop(); }

bool KyStorageServer::start(std::string* error, const std::string& host, unsigned short port) {
  struct stat st;
  if (::stat(m_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "archive folder " + m_dir + " is not a directory";
    return false;
  }
  m_listener = std::make_unique<CKyListener>();
  CZuError e = m_listener->Listen(host, port);
  if (e.IsError()) {
    if (error)
      *error = "listen(" + host + ":" + std::to_string(port) + "): " + e.AsString(2).c_str();
    m_listener.reset();
    return false;
  }
  m_host = host;
  m_port = m_listener->GetPort();
  m_stopping = false;
  m_acceptThread = std::thread(&KyStorageServer::acceptLoop, this);
  KY_LOG(1, 0, "Storage server for %s listening on %s", m_dir.c_str(), address().c_str());
  return true;
}

void KyStorageServer::stop() {
  if (m_stopping.exchange(true)) return;
  {
    std::lock_guard<std::mutex> hold(m_holdLock);
    m_holdChanged.notify_all();
  }
  if (m_listener) m_listener->Close();
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> hold(m_connLock);
    connections.swap(m_connections);
  }
  for (auto& c : connections) c->shutdown();
  for (auto& c : connections) c->join();
  connections.clear();
  m_listener.reset();
}

std::string KyStorageServer::address() const { return m_host + ":" + std::to_string(m_port); }

void KyStorageServer::acceptLoop() {
  while (!m_stopping.load()) {
    std::unique_ptr<CKyNetwork> net;
    bool retry = false;
    CZuError e = m_listener->Accept(kAcceptWaitMs, net, retry);
    if (e.IsError()) {
      if (retry) continue;
      return;
    }
    const int number = ++m_connectionCount;
    auto conn = std::make_unique<Connection>(this, number, std::move(net));
    Connection* started = conn.get();
    {
      std::lock_guard<std::mutex> hold(m_connLock);
      if (m_stopping.load()) return;
      m_connections.push_back(std::move(conn));
    }
    started->start();
  }
}

void KyStorageServer::record(KyStorageRecord r) {
  {
    std::lock_guard<std::mutex> hold(m_recordLock);
    m_records.push_back(std::move(r));
  }
  m_recordChanged.notify_all();
}

std::vector<KyStorageRecord> KyStorageServer::records() {
  std::lock_guard<std::mutex> hold(m_recordLock);
  return m_records;
}

bool KyStorageServer::waitFor(const std::function<bool(const std::vector<KyStorageRecord>&)>& done,
                              int milliseconds) {
  std::unique_lock<std::mutex> hold(m_recordLock);
  return m_recordChanged.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                  [&] { return done(m_records); });
}

void KyStorageServer::cutAfterBuffers(long long buffers) { m_cutAfter = buffers; }

void KyStorageServer::holdAfterBuffers(long long buffers) {
  std::lock_guard<std::mutex> hold(m_holdLock);
  m_holdAfter = buffers;
  m_holdSet = buffers >= 0;
}

void KyStorageServer::releaseHold() {
  // Signalled under the lock: the stream goes on (and the server may be gone soon after, with
  // the run that owns it) only once this call is through with it.
  std::lock_guard<std::mutex> hold(m_holdLock);
  m_holding = false;
  m_holdChanged.notify_all();
}

bool KyStorageServer::holding() {
  std::lock_guard<std::mutex> hold(m_holdLock);
  return m_holding;
}

bool KyStorageServer::holdDue() {
  if (!m_holdSet.load()) return false;
  std::lock_guard<std::mutex> hold(m_holdLock);
  if (m_holdAfter < 0 || --m_holdAfter > 0) return false;
  m_holdAfter = -1;
  m_holdSet = false;
  m_holding = true;
  return true;
}

void KyStorageServer::waitWhileHeld() {
  std::unique_lock<std::mutex> hold(m_holdLock);
  m_holdChanged.wait(hold, [&] { return !m_holding || m_stopping.load(); });
  m_holding = false;
}

bool KyStorageServer::countStreamed() {
  ++m_buffersStreamed;
  long long left = m_cutAfter.load();
  if (left < 0) return false;
  if (left == 0) return true;
  return m_cutAfter.fetch_sub(1) <= 1;
}
