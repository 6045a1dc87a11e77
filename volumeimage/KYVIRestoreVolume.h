// KYVIRestoreVolume: the volume writer. One object stands for one destination volume (a raw
// device, a filter device, a plain block or character device, or a mounted file system whose
// device is written underneath it).
//
// Opening finds the device, checks that it holds the source volume, and unmounts a mounted
// destination (a mount point, or a device path that is mounted). Writing collects data in a
// block-aligned 1 MiB slot and hands each full slot to a thread that writes it at its offset
// while the next slot fills; bytes still buffered when the offset moves elsewhere are handed
// over at their own offset first, so extents never shift.
// Closing writes what is left (a final short block too), flushes, runs the file-system check,
// mounts the volume again with the type and options of the block-device configuration file and
// checks that it is mounted.
//
// Threads: the session opens the object, sets offsets and writes on its reader thread and closes
// it on the host's thread after the reader has ended; the two never overlap. The device writes
// themselves run on the write queue's thread (KYVIWriteQueue); the object touches the device
// only once that queue is drained.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FsRestoreFile.h"
#include "KYVIVolumeSteps.h"
#include "volume/KYVolume.h"

class KYVIVolumeUnixFactory;
class KYVIWriteQueue;
class KYVolumeUnix;

// The path-name character that separates a destination from a suffix of alternate names.
constexpr char KY_ALTERNATE_PATH_DELIMITER = '|';

class KYVIRestoreVolume : public FsRestoreFile {
 public:
  KYVIRestoreVolume(QXFileHeader* header, KYVIVolumeUnixFactory* factory);
  KYVIRestoreVolume(QXFileHeader* header, KYVIVolumeUnixFactory* factory,
                    const std::string& destination);
  // Frees the component without unlocking or flushing it (data still buffered is lost).
  ~KYVIRestoreVolume() override;

  KYVIRestoreVolume(const KYVIRestoreVolume&) = delete;
  KYVIRestoreVolume& operator=(const KYVIRestoreVolume&) = delete;

  // 1 when the volume is open and ready for writing, 0 otherwise. A writer is opened while it
  // has not failed: once an open, a write or a close of it failed, it is never opened again.
  int openObject() override;
  // 1 on success, 0 on failure (the buffer keeps its bytes, the offset does not move).
  int writeData(void* data, int length) override;
  // 1 when the volume was flushed and unlocked, 0 otherwise.
  int closeObject() override;

  // Source volume name and the block-device configuration file read at close.
  void SetDeviceConfigFile(std::string sourceVolume, std::string configFile);
  // "mountpoint,rawdevice|..." of a multi-node restore of a backup copy.
  void SetRawDevMapping(std::string mapping);
  // The raw device mapped to the key (trailing "/" ignored on both sides), "" when absent.
  std::string getRawDeviceNameFromMap(std::string key);
  // Byte offset on the device for the next data. Buffered bytes that would not continue at the
  // new offset are written first at their own offset.
  void setCurrentOffset(unsigned long long offset);
  // Receiving data in place: memory in the fill slot for the next `length` bytes of data, so that
  // they can be received where they will be written, or null when they must go through writeData
  // (they do not fit the slot's room, a write failed, they run past the device's end). Never
  // waits. The memory is the writer's: valid until the next call of any write-path member.
  char* reservePayload(unsigned long length);
  // The reserved bytes now hold the data: they count as written at the next offset, as writeData
  // would count them. 1 on success; 0 when `span` and `length` are not the reservation's (nothing
  // counted) or when writeData would fail.
  int commitPayload(const char* span, unsigned long length);
  // Data the caller received, kept where it is: the whole blocks at the next offset are written
  // from there by the writing thread, which holds `keep` (the memory they lie in, read-only)
  // until they are, and only what does not start or end on a block boundary is staged. 1 on
  // success, 0 when writeData would fail.
  int writeHeld(const char* data, unsigned long length, std::shared_ptr<const void> keep);
  std::string getDestPath() { return _destination; }
  unsigned long dataInBuffer() const { return static_cast<unsigned long>(_bytesBuffered); }

  // Helpers of the write path. addDataToBuffer stages bytes in the fill slot; writeDataBuffer
  // hands the slot's whole blocks (all its bytes with `all`) to the writing thread. A write that
  // failed there shows at the next call (0) and at the close.
  unsigned long addDataToBuffer(const char* data, unsigned long length);
  int writeDataBuffer(bool all);
  // Waits for every handed-over write; 0 (with the cause logged) when one failed.
  int waitForWrites();
  void checkMountBackStatus();
  // The same check; false when the destination is not mounted again.
  bool checkMountBackStatusOk();
  long GetTotalVolumeBlocks(std::string device);

  // Test hook: while set, a writer's write queue cannot be had, as with no memory left;
  // process-wide.
  static void setWriteQueueFailureForTest(bool fail) { s_failWriteQueues.store(fail); }

  // Why the last open or close failed, in words for the user ("" when it did not).
  const std::string& getFailureCause() const { return _failureCause; }
  // Text of the device's last error (a failed write), "" when there is none.
  std::string getLastWriteError() const;
  // What the user should know about a close that succeeded all the same (a check that repaired
  // the file system, options of the backup that were not used).
  const std::vector<std::string>& getCloseWarnings() const { return _closeWarnings; }
  // The archive leaves the ranges between its extents out because they are zero (a volume
  // backed up without an allocation bitmap): the close makes every byte of the first
  // `volumeBytes` that no extent wrote read as zeros. `written` holds offset -> length.
  void setZeroGaps(unsigned long long volumeBytes,
                   const std::map<unsigned long long, unsigned long long>& written);
  // The restored data is known to be incomplete: the close mounts the volume back read-only.
  void setDataIncomplete() { _dataIncomplete = true; }
  // Told each step of the close as it starts ("flushing the device and checking its file
  // system", ...; texts that live as long as the program) and null once the close has ended,
  // on the thread that closes. Set before closeObject.
  void setCloseStepObserver(std::function<void(const char*)> observer) {
    _closeStepObserver = std::move(observer);
  }

  // Test and diagnostics accessors.
  const std::string& getRawDevicePath() const { return _rawDevice; }
  unsigned char getMountedFlag() const { return _mounted; }
  unsigned long long getCurrentOffset() const { return _currentOffset; }
  unsigned long long getBufferSize() const { return _bufferSize; }
  bool isVolumeOpen() const { return _volume != nullptr; }
  unsigned long long bytesReceivedInPlace() const { return _bytesInPlace; }
  // Data bytes taken for the device so far (in place and copied).
  unsigned long long bytesReceived() const { return _bytesInPlace + _bytesPassed; }

 private:
  // The name used in log lines: the destination before its alternate-path delimiter.
  std::string logName() const;
  // Tells the observer the close step that starts (null: the close has ended).
  void closeStep(const char* step) const {
    if (_closeStepObserver) _closeStepObserver(step);
  }
  void releaseVolume();
  // The steps of openObject, in their order. Each that can fail keeps the cause and releases
  // what it took. Finds the device to write for the destination (and whether it is mounted);
  // false when there is none.
  bool findDevice();
  // The device under a mount point (or the map's for a multi-node restore), also one that a
  // restore that did not end left unmounted; "" when there is none.
  std::string deviceOfMountPoint();
  // The destination itself as the device: false when it is not a block or character device.
  bool takeDestinationAsDevice();
  // The steps of openObject; 1 when the volume is open, 0 when a step failed.
  int openSteps(const std::string& name);
  // Opens the device; false when it cannot be opened.
  bool openDevice(const std::string& name);
  // False when the device is smaller than the source volume; asks its size and block size.
  bool checkDeviceSize(const std::string& name);
  // Takes over the mounts that a restore of the device that did not end took off.
  void adoptMountsLeftBehind();
  // Unmounts a mounted destination and takes the device for this restore alone; false (the
  // device released, its mounts put back) when it cannot.
  bool takeDevice(const std::string& name);
  // Sets the change bitmaps of a filter device; 1 on success, 0 otherwise.
  int setChangeBitmaps(const std::string& name);
  // The write queue and its fill slot, made at the first data; false when they cannot be had.
  bool ensureQueue();
  // Writes the whole blocks of `length` bytes at `p` to the device at the current offset, after
  // every queued write; the bytes written, 0 (with the cause kept) when that failed.
  unsigned long long writeWholeBlocks(const char* p, unsigned long length);
  // writeData's work; 0 when the data was not taken.
  int writeSteps(void* data, int length);
  // writeHeld's steps; writeHeld fails the writer when they fail.
  int writeHeldSteps(const char* data, unsigned long length, std::shared_ptr<const void> keep);
  // 0 when bytes can no longer be taken (a failed write); writeData's checks before staging.
  int acceptingData();
  // False, with the cause kept, when `length` more bytes would run past the device's end.
  bool withinDevice(unsigned long length);
  // The cause of a failed write for a close: the queue's failed write (said to be the last
  // bytes when it is at or after `tailOffset` and `tailBytes` is not 0), else what else failed.
  std::string describeWriteFailure(unsigned long long tailBytes,
                                   unsigned long long tailOffset) const;
  // The steps of closeObject, in their order; the first failure is the close's cause
  // (failClose keeps it). The close of a multi-node restore: this node's data only.
  int closeOnThisNode();
  // Records `cause` as the close's cause unless one is recorded already.
  void failClose(const std::string& cause);
  // Writes what is still buffered, the zeroed gaps and the held first bytes and waits for the
  // device; false when the volume did not get all of its data. `zeroed`: a gap was zeroed.
  bool finishData(bool& zeroed);
  // Zeroes what no extent wrote; false when that failed. `zeroed`: a range was zeroed.
  bool zeroUnwrittenRanges(bool& zeroed);
  // Flushes the device and checks its file system unless nothing or not all was written.
  KyviCheck checkFileSystem(bool nothingWritten, bool incomplete);
  // Fails the close when the device holds another file-system type than the backup names.
  void checkFileSystemType(const std::string& fsType);
  // The cause of a volume left incomplete: not checked, not mounted back.
  void noteIncompleteData();
  // Mounts the destination back where it was (read-only after a failed check) and checks it.
  void mountBack(const std::string& fsType, const std::string& mountOptions, bool readOnly);

  KYVolumeUnix* _volume = nullptr;         // the open device; owned
  std::string _destination;                // mount point, device path or raw-device map key
  std::string _rawDevice;                  // the device that is actually written
  unsigned long long _currentOffset = 0;   // device offset of the first buffered byte
  unsigned long long _blockSize = 0;       // device block size, asked once at open
  unsigned char _mounted = 0;              // 1 when the destination was mounted and got unmounted
  std::unique_ptr<KYVIWriteQueue> _queue;  // staging slots and the thread that writes them
  char* _buffer = nullptr;                 // the slot being filled (page-aligned), of _queue
  unsigned long long _bufferSize = 0;      // bytes of a slot
  unsigned long long _bytesBuffered = 0;   // valid bytes at the start of the buffer
  char* _reservedAt = nullptr;             // reservePayload's memory, until the next call
  unsigned long _reservedLength = 0;       // its length
  unsigned long long _bytesInPlace = 0;    // data bytes received in place (commitPayload,
                                           // writeHeld)
  unsigned long long _bytesPassed = 0;     // data bytes passed to writeData
  unsigned long long _minBufferSize = 65536;         // smallest buffer allocated
  unsigned long long _preferredWriteSize = 1 << 20;  // buffer size that keeps device writes large
  unsigned long long _deviceBytes = 0;               // the device's size at open (0: unknown)
  std::string _writeError;         // why the last write failed, for getLastWriteError
  std::string _deviceConfigFile;   // block-device configuration file
  std::string _sourceVolume;       // name of the backed-up volume
  std::string _rawDevMappingText;  // text given to SetRawDevMapping
  unsigned char _distributed = 0;  // 1 in a multi-node restore of a backup copy
  std::map<std::string, std::string> _rawDevMap;  // mount point to raw device
  // An open, a write or a close failed: the object is never opened again.
  bool _failed = false;
  bool _writeFailed = false;  // a write failed: later data is refused, the close fails
  std::string _failureCause;  // why the last open or close failed
  std::vector<std::string> _closeWarnings;  // what a close that succeeded wants known
  bool _zeroGaps = false;                   // the close zeroes what no extent wrote
  unsigned long long _zeroVolumeBytes = 0;  // the volume's size for that
  std::map<unsigned long long, unsigned long long> _writtenExtents;  // offset -> length
  bool _dataIncomplete = false;                                      // mount back read-only
  std::string _probeDevice;  // set when the device was a block device at open
  std::function<void(const char*)> _closeStepObserver;  // set before the close, see above
  static std::atomic<bool> s_failWriteQueues;           // setWriteQueueFailureForTest
};
