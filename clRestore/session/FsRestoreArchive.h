// FsRestoreArchive: the session's archive-reader wrapper. The session calls only this object;
// it makes the archive reader (KYArchive) the first time one is needed, hands it the options
// gathered before, forwards every call to it, and reports the reader's performance counters to
// the job's performance record.
//
// Results, as the callers test them (each failure value is the one named here, never a value
// that a caller could take for success):
//   open, readBuffer, freeBuffer, closePipeline: 0 on success; the reader's non-zero error code,
//     or 0x10000001 (KYARCHIVE_ERR_NO_READER) when no reader could be made.
//   PreOpenArchiveFile, getCurrentVantor: 1 on success, 0 on failure.
//   isPipeLineRunning: false without a reader. GetResourceConsumerId: 0 without a reader.
// Threads: open, PreOpenArchiveFile, setOptions and the storage-side hooks on the process thread;
// readBuffer and freeBuffer on the reader thread; closePipeline in finalisation;
// SendRestorePerfCounters on the host thread. The reader serialises itself. The reader is made
// once, under a lock, whichever thread needs it first, and published by the target, which any
// thread may read (the host thread's performance reports run while the process thread opens the
// first archive); the options only the process thread changes.
#ifndef KY_CLRESTORE_FSRESTOREARCHIVE_H
#define KY_CLRESTORE_FSRESTOREARCHIVE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "archive/KYArchive.h"
#include "foundation/CZuError.h"
#include "foundation/KyThreadAnnotations.h"

class KYJobCtrlClient;
class PerfCounter;
class ProxyRestore;
class kysDatabuf;
struct FSRPreOpenArchive;
struct _rstrPerfCounterInfo;

// The kind of reader behind the wrapper. Every archive file is read with the archive reader.
enum ArchiveTarget {
  ARCHIVE_TARGET_NONE = 0,       // no reader yet
  ARCHIVE_TARGET_KYARCHIVE = 1,  // the archive reader KYArchive
  ARCHIVE_TARGET_VTL = 2,        // a virtual tape library (not implemented)
};

// "None", "KYArhive", "VTL", or "Unknown" for any other value.
const char* ArchiveTargetName(int target);

class FsRestoreArchive;

// The wrapper's state: the reader and what is remembered for it.
class FsRestoreArchivePrivate {
 public:
  FsRestoreArchivePrivate(KYJobCtrlClient* client, ProxyRestore* proxy,
                          const std::string& clientName, CUpdatePerfCounter* updateModule);
  ~FsRestoreArchivePrivate();
  FsRestoreArchivePrivate(const FsRestoreArchivePrivate&) = delete;
  FsRestoreArchivePrivate& operator=(const FsRestoreArchivePrivate&) = delete;

  // Makes the reader for `target` (only the archive reader exists). Success also when the target
  // is not supported (logged; nothing is made). Fails only when the reader cannot be allocated;
  // the next call tries again.
  CZuError initiateFor(ArchiveTarget target) REQUIRES(m_makeLock);
  // Logs the archive file and answers the archive reader: every archive file is read with it.
  ArchiveTarget getTargetModeForArchive(OpenArgs_t* args);

  ProxyRestore* m_proxy;                       // proxy restore, not owned (the session passes none)
  KYArchive* m_reader;                         // owned; made on first need
  KYJobCtrlClient* m_client;                   // job-control client, not owned
  std::string m_clientName;                    // the local client's name
  long long m_sequenceNumber;                  // last value given to setSequenceNumber
  unsigned long long m_options;                // OR of every value given to setOptions
  ArchiveTarget m_wantedTarget;                // target for the next archive
  std::atomic<ArchiveTarget> m_currentTarget;  // ARCHIVE_TARGET_NONE until the reader exists
  KyAnnotatedMutex m_makeLock;                 // serialises the making of the reader
  CUpdatePerfCounter* m_updateModule;          // the owning wrapper, registered with the reader
  std::atomic<bool> m_readAhead{false};        // last value given to setReadAhead
};

class FsRestoreArchive : public CUpdatePerfCounter {
 public:
  FsRestoreArchive(KYJobCtrlClient* client, ProxyRestore* proxy, const std::string& clientName);
  ~FsRestoreArchive() override;
  FsRestoreArchive(const FsRestoreArchive&) = delete;
  FsRestoreArchive& operator=(const FsRestoreArchive&) = delete;

  // The session's counters and the companion's counter table (neither owned).
  void setPerfCounterInfo(PerfCounter* counter, std::vector<_rstrPerfCounterInfo>* table);
  // Stored and passed to the reader, at once when it exists, else when it is made.
  void setSequenceNumber(long long n);
  // ORed into the stored options (handed whole to a reader made later); a reader that exists
  // receives the new value.
  void setOptions(unsigned long long options);
  // Whether the reader receives the stream on a thread of its own (KYArchive::setReadAhead), for
  // the connections it makes after the reader is made or told.
  void setReadAhead(bool on);

  int PreOpenArchiveFile(FSRPreOpenArchive* request);
  int open(OpenArgs_t* args, OpenRet_t* ret);
  int readBuffer(ReadBufArgs_t* args, ReadBufRet_t* ret);
  int freeBuffer(FreeBufArgs_t* args, FreeBufRet_t* ret);
  int closePipeline(ClosePipelineArgs_t* args, ClosePipelineRet_t* ret);
  bool isPipeLineRunning();
  void setSynthFullMode(bool on);
  void SetReaderId(int id);
  long long GetResourceConsumerId();
  int getCurrentVantor(char* out);
  // Asks the reader to report its counters; makes no reader.
  void SendRestorePerfCounters(bool final);
  // True when the archive reader is the reader in use.
  bool isKYArchive();
  // Storage-side messages while the archive reader is not in use count as handled (true); with
  // the archive reader they belong on its connection, so a call is unexpected (false).
  bool handleRestoreHeadMessage(unsigned long type, kysDatabuf* message);

  // One performance entry (kind 202) per row of the counter table.
  void OnUpdatePerfCounter(void* context) override;

  // For tests: the reader (null until made) and the current target.
  KYArchive* reader() const { return m_private->m_reader; }
  ArchiveTarget currentTarget() const { return m_private->m_currentTarget; }
  unsigned long long storedOptions() const { return m_private->m_options; }

 private:
  // Makes sure of the reader; false (error logged) when it cannot be made. True does not mean a
  // reader exists: the caller still tests for the archive-reader target.
  bool ensureReader();

  FsRestoreArchivePrivate* m_private;                 // owned
  PerfCounter* m_perfCounter;                         // the session's counters, not owned
  std::vector<_rstrPerfCounterInfo>* m_counterTable;  // the companion's table, not owned
};

#endif  // KY_CLRESTORE_FSRESTOREARCHIVE_H
