// KYVIRestore: the restore session of a volume-image restore.
//
// It runs the whole life of FclRestore unchanged and replaces seven handlers, so that every item
// of the backup is an extent of a volume: an item header selects the extent's volume (opened
// once, through a KYVIRestoreVolume made by the volume factory, and kept open across items and
// archives) and the extent's offset on it; the data goes through that volume at the offset. One
// item is not an extent but the backup's block-device configuration file; its data is captured
// into a private file that every volume gets when it is closed. Closing an archive closes no
// volume: the volumes are closed by CloseImageRestore or by the destructor, after finalize.
//
// Threads: the buffer handlers run on the reader thread, OnMsgCloseArchive and OnMsgDestPath on
// the process thread, CloseImageRestore and the destructor on the host's thread after finalize.
// The volume list, the current volume, its name and the capture state are used by the reader
// thread while the restore runs and by the host thread after it, never at the same time, so none
// of them is locked.
#ifndef KY_VOLUMEIMAGE_KYVIRESTORE_H
#define KY_VOLUMEIMAGE_KYVIRESTORE_H

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FclRestore.h"
#include "KyThreadAnnotations.h"
#include "archive/KYArchive.h"

class KYVIRestoreVolume;

// One volume opened by the session.
struct SanClVol {
  char name[256];             // the volume name, NUL-terminated (at most 255 characters)
  KYVIRestoreVolume* volume;  // the open volume writer (owned by the session)
  // What the stream said and what was written, to check the volume against at close.
  unsigned long long declaredSize = 0;  // the volume size every extent header gives
  std::map<unsigned long long, unsigned long long> extents;  // offset -> bytes ended
  bool closed = false;                                       // closed (with the verdict below)
  bool failed = false;  // the volume did not come back as restored
};

class KYVIRestore : public FclRestore {
 public:
  KYVIRestore();
  // Closes every volume and removes the captured configuration file before the base session is
  // destroyed.
  ~KYVIRestore() override;

  // The host's end of the image restore: closes every volume not closed yet, removes the
  // captured configuration file and forgets the volumes. True when every volume of the restore
  // came back (written whole, checked, mounted again where it was); the causes of those that did
  // not are in closeFailures(). A reader that is still running (finalize could not join it)
  // keeps every volume: nothing is closed, the job fails with that cause, and the destructor
  // closes them once the reader has ended.
  bool CloseImageRestore();
  // The restore's normal end: the volumes are closed and checked first (once the reader is
  // done with them), so that a volume that did not come back fails the job, its results line
  // and the job's end like any other failure.
  bool OnMsgRestoreEnd() override;
  // The volumes stay open past finalize: CloseImageRestore ends them.
  void closeItemLeftOpen(bool) override {}
  // Extents are accounted for by the volume handlers themselves.
  bool tracksAskedItems() const override { return false; }
  bool readsAhead() const override { return false; }
  // Sends the close of the archive to the storage side without waiting for anything.
  void doCloseArchive();
  // Whether `name` is an open volume of this session; stores its writer in *volume when it is.
  bool IsExistingVolume(const char* name, void** volume);

  // Reader thread.
  int OnBufferPlFsHdr(void* buffer, QXFileHeader* header, FSRPreHeader* preHeader) override
      REQUIRES(kyReaderThread);
  int OnBufferPlFsOptHdr(void* buffer, int length) override REQUIRES(kyReaderThread);
  int OnBufferPlData(void* buffer, int length) override REQUIRES(kyReaderThread);
  int OnBufferPlFsEof(void* buffer, QXFileHeader* header) override REQUIRES(kyReaderThread);
  int OnBufferPlFsReadErr(void* buffer) override REQUIRES(kyReaderThread);
  // A payload of the current extent that does not arrive whole fails its extent.
  void dataPayloadLost() override REQUIRES(kyReaderThread);
  // Process thread.
  bool OnMsgCloseArchive() override;
  bool OnMsgDestPath(FSRDestPath* path) override;

  // Read-only views for tests and the host's summary.
  std::size_t openVolumeCount() const { return m_volumes.size(); }
  const std::string& currentVolumeName() const { return m_currentVolume; }
  const std::string& configFilePath() const { return m_configFile; }
  bool isCapturing() const { return m_capture; }
  bool isResultLinePending() const { return m_resultLinePending; }
  // "<destination>: <cause>" of every volume that did not come back, and what the user should
  // know about those that did (a check that repaired, options not used).
  const std::vector<std::string>& closeFailures() const { return m_closeFailures; }
  const std::vector<std::string>& closeWarnings() const { return m_closeWarnings; }
  // Told each step of a volume's close as it starts, with the volume's destination, and null
  // as the step once that close has ended; called on the thread that closes (the process thread
  // at the restore's end, or the host's in CloseImageRestore), under a lock of the session that
  // this call takes too: once it returns, the observer given before is never called again.
  void setCloseStepObserver(std::function<void(const std::string&, const char*)> observer)
      EXCLUDES(m_closeStepLock) {
    KyMutexHold hold(m_closeStepLock);
    m_closeStepObserver = std::move(observer);
  }

  // Test hook: while set, the record of a newly opened volume cannot be had, as with no memory
  // left; process-wide.
  static void setVolumeRecordFailureForTest(bool fail) { s_failVolumeRecords.store(fail); }

  // The setting read at every header: non-empty text turns on the per-extent log line.
  static constexpr const char* kExtentLogSection = "FileSystemAgent";
  static constexpr const char* kExtentLogKey = "dEnableIRestoreLog";

 private:
  // Closes every listed volume not closed yet with the configuration file, checks it against
  // what the stream and the configuration said, writes its results line, and removes the
  // configuration file and its folder. False when a volume did not come back.
  bool closeAllVolumes();
  // True, with the job failed for it, when the reader thread is still running (finalize could
  // not join it): the volumes must not be closed under it.
  bool readerLeftRunning();
  // Checks and closes one volume; false (with the cause recorded) when it did not come back.
  bool closeVolume(SanClVol& record);
  // Fails the current item and the job for an item that is not a sound extent; 0.
  int refuseItem(const std::string& why) REQUIRES(kyReaderThread);
  // The steps of OnBufferPlFsHdr, in their order (reader thread). Converts the header from
  // the buffer and ends its name; false (nothing read) when the buffer is shorter than a header.
  bool readItemHeader(void* buffer, QXFileHeader* header) REQUIRES(kyReaderThread);
  // Logs the extent when the setting asks for it.
  void logExtentIfAsked(const std::string& itemPath) REQUIRES(kyReaderThread);
  // Starts the capture of the configuration file item (a new file, or a new line of the
  // session's file); 1.
  int beginConfigCapture(const std::string& itemPath) REQUIRES(kyReaderThread);
  // The volume an item belongs to, which also becomes the header's name.
  std::string volumeNameOf(const std::string& itemPath, QXFileHeader* header)
      REQUIRES(kyReaderThread);
  // "" when the header is a sound extent of its volume (or a folder item), else why not.
  std::string extentHeaderProblem(const std::string& itemPath, const std::string& volumeName,
                                  const QXFileHeader& header) const REQUIRES(kyReaderThread);
  // The next extent of the current volume: the volume moves to `offset`; 1.
  int continueCurrentVolume(unsigned long long offset) REQUIRES(kyReaderThread);
  // Lets go of the current volume's writer (a listed one stays open).
  void leaveCurrentVolume() REQUIRES(kyReaderThread);
  // Fails the job for a volume name the volume record cannot hold; 0.
  int refuseVolumeName(const std::string& volumeName) REQUIRES(kyReaderThread);
  // "" unless the configuration file's record of a new volume gives it another size than the
  // header does, else why the extent is refused.
  std::string deviceRecordProblem(const std::string& itemPath, const std::string& volumeName,
                                  const QXFileHeader& header) const REQUIRES(kyReaderThread);
  // Makes the writer of a new volume, or takes the listed one, and opens and lists a new one;
  // 0 when that failed (the failure is recorded), 1 otherwise.
  int selectVolume(QXFileHeader* header, FSRPreHeader* preHeader, const std::string& itemPath,
                   const std::string& volumeName) REQUIRES(kyReaderThread);
  // The volume factory's writer for the header; null without one, with no memory, or when the
  // factory refused it (then `thrown` is set and the factory holds the error).
  FsRestoreObject* makeVolumeObject(QXFileHeader* header, unsigned long version, bool& thrown)
      REQUIRES(kyReaderThread);
  // Fails the job for an extent whose volume the factory refused; 0.
  int refuseVolumeObject(const std::string& itemPath, const std::string& volumeName)
      REQUIRES(kyReaderThread);
  // Fails the job for a destination volume that could not be opened; 0.
  int failVolumeOpen(KYVIRestoreVolume& volume, const std::string& volumeName)
      REQUIRES(kyReaderThread);
  // Adds a newly opened volume to the list; 0 when there was no memory for its record (the
  // volume is closed and released then, the job failed).
  int listVolume(KYVIRestoreVolume* volume, const std::string& volumeName,
                 unsigned long long declaredSize) REQUIRES(kyReaderThread);
  // Fails the job for `what` of a volume that there was no memory for (the cause kErrNoMemory,
  // the fatal stop); 0.
  int failNoMemory(const std::string& volumeName, const char* what) REQUIRES(kyReaderThread);
  // Makes the chosen volume the current one at the header's offset; 0 when its size is not the
  // one its earlier extents gave.
  int enterVolume(const std::string& itemPath, const std::string& volumeName,
                  const QXFileHeader& header) REQUIRES(kyReaderThread);

  // Writes a results line, also after the results file was closed at the restore's end.
  void putResultLine(const std::string& line);
  // Fails the current extent and the job when a payload of it was lost on its way (0); 1 when
  // none was.
  int refuseLostPayload() REQUIRES(kyReaderThread);
  // Writes one data payload to the captured configuration file; false when it failed.
  bool appendToConfigFile(const char* data, int length);
  // Writes the results line of the current volume (indexed results) and sends progress.
  void writeVolumeResult(unsigned long code) REQUIRES(kyReaderThread);
  // The options word of the restore (the factory's copy once it exists).
  unsigned long long restoreOptions() const;
  // Debug and error lines through the session's event sink (the log writer without one).
  void debugLine(const char* function, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

  std::vector<SanClVol*> m_volumes;  // every volume opened by this session, in opening order
  bool m_resultLinePending = true;   // the current volume was newly opened: its results line is due
  std::string m_currentVolume;       // name of the volume whose extents are being written
  bool m_capture = false;            // between the configuration file's header and its end
  std::string m_configFile;          // where the configuration file was captured; "" when none
  unsigned m_configCaptures = 0;     // configuration items captured into it so far
  int m_itemReadErrors = 0;          // read errors since the last item header
  SanClVol* m_currentRecord = nullptr;       // the record of the current volume, when listed
  unsigned long long m_extentOffset = 0;     // offset of the current extent
  std::vector<std::string> m_closeFailures;  // volumes that did not come back, with the cause
  KyAnnotatedMutex m_closeStepLock;          // guards m_closeStepObserver and its calls
  std::function<void(const std::string&, const char*)> m_closeStepObserver
      GUARDED_BY(m_closeStepLock);
  std::vector<std::string> m_closeWarnings;      // what the closes want known
  bool m_closeFailed = false;                    // a volume close failed
  bool m_payloadLost = false;                    // a payload of the current extent did not arrive
  static std::atomic<bool> s_failVolumeRecords;  // setVolumeRecordFailureForTest
};

#endif  // KY_VOLUMEIMAGE_KYVIRESTORE_H
