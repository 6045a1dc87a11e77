// KyStorageServer: the storage server. It serves the archive files "<archive dir>/<id>.kyarc" of
// one folder to restore sessions over TCP, one CKyNetwork connection per session.
//
// Per connection a receive thread takes the session's control messages and a stream thread sends
// the pipeline buffers, so keep-alives, markers and stops are taken while buffers are streaming;
// while the archive file is open, a read-ahead thread of it (KyArchiveFile::ReadAhead::On) reads
// and checks the buffers after the one being sent, so the stream thread's sends do not wait for
// the file.
// What the server does for each message is settled in docs/storage.md; in short:
//   open      opens the archive file and answers PL_AFILE_OPENED; a file that cannot be opened
//             gives PL_FS_READ_ERR instead
//   seek      streams the item that starts at each offset, in the order of the seeks
//   read all  streams the whole archive file from its start
//   close     streams the whole file first when no seek array (not even one without entries)
//             and no read-all came since the open, then ends the archive with PL_FS_CLOSE_AFILE
//   marker    answered with PL_FS_PROBE_REPLY (token = the marker's count, grant flag) in stream
//             order, i.e. after the buffers of every seek received before it
//   stop      drops what is queued, ends the open archive with PL_FS_CLOSE_AFILE
//   keep-alive, restore end, chunk and snapshot messages: recorded, nothing sent
// Every buffer is checked before it goes out (KyArchiveFile); a damaged or short archive file
// becomes PL_FS_READ_ERR for the item it hit, never good data.
//
// Threads: start, stop and the query functions from any thread. The server records what it
// received and what it sent of its own for tests (records(), waitFor()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CKyListener;

// One thing the server received or sent of its own.
struct KyStorageRecord {
  enum Kind {
    Received,  // a control message from a session
    Sent,      // a buffer the server made itself (read error, probe reply, close), noted
               // just before it is sent
  };
  Kind kind = Received;
  int connection = 0;             // number of the connection, from 1
  unsigned long type = 0;         // message type (Received) or PL_* type (Sent)
  uint64_t archiveFileId = 0;     // open: archive file id; read error: archive file id
  uint64_t copyId = 0;            // open: copy id
  uint64_t archiveGroup = 0;      // open: archive group
  uint64_t value = 0;             // marker: its count; probe reply: its token; read error: offset
  std::vector<uint64_t> offsets;  // seek arrays: the offsets in order (when recorded)
  std::string text;               // snapshot path; read error: what was wrong
};

class KyStorageServer {
 public:
  // Serves the archive files of `archiveDir`.
  explicit KyStorageServer(std::string archiveDir);
  ~KyStorageServer();
  KyStorageServer(const KyStorageServer&) = delete;
  KyStorageServer& operator=(const KyStorageServer&) = delete;

  // Listens on host:port (port 0: a free port) and starts accepting. False with `error` set
  // when the folder is not a directory or the port cannot be had.
  bool start(std::string* error, const std::string& host = "127.0.0.1", unsigned short port = 0);
  // Closes the listener and every connection and joins every thread. Idempotent.
  void stop();

  // "host:port" as a session's settings name it ("[Storage] sAddress").
  std::string address() const;
  unsigned short port() const { return m_port; }
  const std::string& archiveDir() const { return m_dir; }

  // Everything recorded so far, in order.
  std::vector<KyStorageRecord> records();
  // Waits (real time, at most `milliseconds`) until `done` holds for the records; true when it
  // did. Tests wait on this instead of sleeping.
  bool waitFor(const std::function<bool(const std::vector<KyStorageRecord>&)>& done,
               int milliseconds);
  // Whether seek arrays' records carry their offsets (on by default); a long restore that no
  // test looks at turns it off, so the records stay small however many items are asked for.
  void recordSeekOffsets(bool on) { m_recordOffsets = on; }
  // Buffers of archive files streamed so far (all connections).
  unsigned long long buffersStreamed() const { return m_buffersStreamed.load(); }
  // Number of connections accepted so far.
  int connections() const { return m_connectionCount.load(); }

  // Fault for tests: after this many further archive buffers have been streamed, every
  // connection is cut (as if the server died); -1 (the default) never.
  void cutAfterBuffers(long long buffers);
  // Fault for tests: once this many further archive buffers (at least one) have been streamed
  // and sent, the stream holds (as a storage side that waits for its media) until releaseHold()
  // or stop(); -1 (the default) never. holding(): whether a stream holds now.
  void holdAfterBuffers(long long buffers);
  void releaseHold();
  bool holding();

  class Connection;

 private:
  friend class Connection;

  void acceptLoop();
  void record(KyStorageRecord r);
  // Counts one streamed buffer; true when the fault says the connection must be cut now.
  bool countStreamed();
  // The hold fault: true (the hold begins) when it is due after the buffer just streamed.
  bool holdDue();
  // Holds the calling stream thread until the hold is released or the server stops.
  void waitWhileHeld();

  const std::string m_dir;                                 // the archive folder
  std::string m_host;                                      // host listened on
  unsigned short m_port = 0;                               // port listened on
  std::unique_ptr<CKyListener> m_listener;                 // the listening socket
  std::thread m_acceptThread;                              // accepts connections
  std::atomic<bool> m_stopping{false};                     // stop() was called
  std::mutex m_connLock;                                   // guards m_connections
  std::vector<std::unique_ptr<Connection>> m_connections;  // every connection accepted
  std::atomic<int> m_connectionCount{0};                   // connections accepted
  std::mutex m_recordLock;                                 // guards m_records
  std::condition_variable m_recordChanged;                 // signalled on every new record
  std::vector<KyStorageRecord> m_records;                  // what was received and made
  std::atomic<unsigned long long> m_buffersStreamed{0};    // archive buffers sent
  std::atomic<bool> m_recordOffsets{true};                 // seek records carry their offsets
  std::atomic<long long> m_cutAfter{-1};  // fault: buffers left before the cut, -1 none
  std::mutex m_holdLock;                  // guards the two below
  std::condition_variable m_holdChanged;  // signalled when the hold is released or stop() runs
  long long m_holdAfter = -1;             // fault: buffers left before the hold, -1 none
  bool m_holding = false;                 // a stream holds
  // m_holdAfter >= 0 (set under m_holdLock): without a hold due, a streamed buffer takes no lock.
  std::atomic<bool> m_holdSet{false};
};
