// FsRestoreStatistics: the files and bytes of one restore session that succeeded, failed and
// were skipped, the size of the item being written, and the three tests that decide when
// progress is reported (percentage changed, enough bytes written, enough time passed).
//
// Threads: the reader thread sets the current sizes and moves items into the totals; the process
// thread does the same for items that fail on the storage side or that the seek decision skips.
// Until switchMultiThreadModeOn() the object has no lock; from then on every operation, the
// getters included, holds its own critical section (m_lock guards every counter below). The
// session switches it on as it makes its statistics, since both of its threads update them.
#ifndef KY_CLRESTORE_FSRESTORESTATISTICS_H
#define KY_CLRESTORE_FSRESTORESTATISTICS_H

#include "FsRestoreRestart.h"
#include "KyCriticalSection.h"

class FsRestoreStatistics : public FsRestoreRestartCounters {
 public:
  // Every counter 0, files to restore from the argument, update interval 300 seconds, no lock.
  explicit FsRestoreStatistics(unsigned long filesToRestore);
  // Deletes the lock of multi-thread mode.
  virtual ~FsRestoreStatistics();
  FsRestoreStatistics(const FsRestoreStatistics&) = delete;
  FsRestoreStatistics& operator=(const FsRestoreStatistics&) = delete;

  // True when at least the update interval has passed (by KyClock, whole seconds) since the last
  // time-based update that answered true; then that time becomes the current time. The first
  // call answers true. Locked.
  virtual bool timeToUpdateByTime();

  // Creates the lock; further calls leave the object as it is.
  void switchMultiThreadModeOn();

  // Moves the current item into a total (files + 1, bytes += current size, current file number
  // + 1) and clears both current sizes. Only a success counts the compressed size. Locked.
  void fileSucceeded();
  void fileFailed();
  // An item counted succeeded turned out failed afterwards (a folder whose mode or times, set
  // after its contents, failed): it moves from succeeded to failed; its place in the stream
  // (the current file number) stays.
  void succeededItemFailed();
  void fileSkipped();

  // Byte totals without an item. Locked.
  void bytesSucceeded(unsigned long long n);
  void bytesCompressedSucceeded(unsigned long long n);
  void bytesFailed(unsigned long long n);
  void bytesSkipped(unsigned long long n);
  void ObjectProcessed();

  // Locked setters.
  void setCurrFileSize(unsigned long long n);
  void setCurrFileCompSize(unsigned long long n);

  // Both current sizes of an item (bytes written, compressed bytes received).
  struct CurrSizes {
    unsigned long long size = 0;
    unsigned long long compressedSize = 0;
  };
  // Both current sizes in one hold of the lock: what the two getters or setters give, without
  // taking the lock twice. exchangeCurrSizes sets them and answers those they replaced.
  CurrSizes getCurrSizes() const;
  void setCurrSizes(const CurrSizes& sizes);
  CurrSizes exchangeCurrSizes(const CurrSizes& sizes);
  void setNumFilesToRestore(unsigned long n);
  // The totals an item's result moves it into.
  enum class Total { Succeeded, Failed, Skipped };
  // An item's result in one hold of the lock: `sizes` become the current sizes, the item moves
  // into `total` (as fileSucceeded, fileFailed or fileSkipped do), then with `keepCurrent` the
  // current sizes it replaced come back (those of the item in progress, for a result that
  // waited behind a file).
  void countItem(const CurrSizes& sizes, Total total, bool keepCurrent);

  // Locked setters as well.
  void setFilesSucceeded(unsigned long n);
  void SetTimeIntervalToUpdate(int seconds);

  // floor(100 * (succeeded + failed) / files to restore), 100 when nothing was announced; not
  // capped at 100. Skipped files do not count. Locked, as are the two updates below.
  unsigned long long getPercentDone();
  void updatePercentDone();
  void updateNumBytesDone();
  // The percentage differs from the one stored by updatePercentDone. Locked.
  bool timeToUpdateByFiles();
  // More than 65535 bytes were added since updateNumBytesDone. Locked.
  bool timeToUpdateByBytes();

  unsigned long long getCurrFileNum() const override;
  unsigned long long getNumFilesToRestore() const;
  unsigned long long getNumFilesSucceeded() const;
  unsigned long long getNumFilesSkipped() const;
  unsigned long long getNumFilesFailed() const;
  unsigned long long getNumFiles() const;
  unsigned long long getCurrFileSize() const;
  unsigned long long getCurrFileCompSize() const;
  unsigned long long getNumBytesSucceeded() const;
  unsigned long long getNumCompBytesSucceeded() const;
  unsigned long long getNumBytesSkipped() const;
  unsigned long long getNumBytesFailed() const;
  unsigned long long getNumBytes() const override;
  unsigned long long getObjectsProcessed() const;
  // Getters above: locked in multi-thread mode, so a read never races an update.
  // Whether switchMultiThreadModeOn was called.
  bool isMultiThreadMode() const { return m_lock != nullptr; }
  // The lock Hold takes, for the annotations of a function that requires it held (the
  // statistics' lock comes before that function's own).
  const KyCriticalSection* heldLock() const RETURN_CAPABILITY(m_lock) { return m_lock; }

  // Holds the statistics' lock for a sequence of calls of one thread (the calls lock again: the
  // lock is recursive), so that another thread's update cannot fall between them. Nothing
  // without multi-thread mode or without statistics. Lock order: the companion's results lock
  // before this one.
  class SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(FsRestoreStatistics* statistics) ACQUIRE(statistics->m_lock);
    ~Hold() RELEASE();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    KyCriticalSection* m_section;  // the lock held, null for none
  };

 private:
  // The bodies of fileSucceeded, fileFailed and fileSkipped, the lock held.
  void countSucceeded() REQUIRES(m_lock);
  void countFailed() REQUIRES(m_lock);
  void countSkipped() REQUIRES(m_lock);

  unsigned long long m_currFileNum GUARDED_BY(m_lock);  // items moved into a total so far
  // announced at the start; base of the percentage
  unsigned long long m_filesToRestore GUARDED_BY(m_lock);
  unsigned long long m_filesSucceeded GUARDED_BY(m_lock);  // items that succeeded
  unsigned long long m_filesSkipped GUARDED_BY(m_lock);    // items that were skipped
  unsigned long long m_filesFailed GUARDED_BY(m_lock);     // items that failed
  unsigned long long m_files GUARDED_BY(m_lock);           // items finished in any way
  unsigned long long m_lastPercent GUARDED_BY(m_lock);     // percentage stored by updatePercentDone
  // bytes written so far for the item in progress
  unsigned long long m_currFileSize GUARDED_BY(m_lock);
  // compressed bytes received for the item in progress
  unsigned long long m_currFileCompSize GUARDED_BY(m_lock);
  // bytes of succeeded items and bytesSucceeded
  unsigned long long m_bytesSucceeded GUARDED_BY(m_lock);
  // compressed bytes of succeeded items
  unsigned long long m_compBytesSucceeded GUARDED_BY(m_lock);
  unsigned long long m_bytesSkipped GUARDED_BY(m_lock);   // bytes of skipped items and bytesSkipped
  unsigned long long m_bytesFailed GUARDED_BY(m_lock);    // bytes of failed items and bytesFailed
  unsigned long long m_bytes GUARDED_BY(m_lock);          // succeeded + skipped + failed bytes
  unsigned long long m_lastByteTotal GUARDED_BY(m_lock);  // byte total stored by updateNumBytesDone
  int m_updateInterval GUARDED_BY(m_lock);                // seconds between time-based updates
  // clock seconds of the last time-based update
  unsigned long long m_lastUpdateTime GUARDED_BY(m_lock);
  unsigned long long m_objectsProcessed GUARDED_BY(m_lock);  // ObjectProcessed calls
  KyCriticalSection* m_lock;                                 // owned; null until multi-thread mode
};

#endif  // KY_CLRESTORE_FSRESTORESTATISTICS_H
