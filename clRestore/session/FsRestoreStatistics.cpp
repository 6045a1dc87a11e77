/*
 * Keeps the running totals of a restore: items and bytes that succeeded, failed or were skipped,
 * and the sizes of the item in progress. The sizes are set first, then a counting call adds them
 * to the totals and clears them for the next item. The progress tests compare these totals, or the
 * clock, with marks stored at the last report. The public counting, setting and reading calls take
 * the same lock, and some call each other while holding it, which works because the lock is
 * recursive.
 */
#include "FsRestoreStatistics.h"

#include <cstdint>

#include "KyCriticalSection.h"
#include "foundation/KyClock.h"

FsRestoreStatistics::FsRestoreStatistics(unsigned long filesToRestore)
    : m_currFileNum(0),
      m_filesToRestore(filesToRestore),
      m_filesSucceeded(0),
      m_filesSkipped(0),
      m_filesFailed(0),
      m_files(0),
      m_lastPercent(0),
      m_currFileSize(0),
      m_currFileCompSize(0),
      m_bytesSucceeded(0),
      m_compBytesSucceeded(0),
      m_bytesSkipped(0),
      m_bytesFailed(0),
      m_bytes(0),
      m_lastByteTotal(0),
      m_updateInterval(300),
      m_lastUpdateTime(0),
      m_objectsProcessed(0),
      m_lock(nullptr) {}

// Without multi-thread mode the pointer is null and delete does nothing. No thread may still hold
// or wait for the lock here.
FsRestoreStatistics::~FsRestoreStatistics() { delete m_lock; }

// The creation itself is not locked, so this has to run before a second thread uses the object.
void FsRestoreStatistics::switchMultiThreadModeOn() {
  if (!m_lock) m_lock = new KyCriticalSection();
}

// The caller holds the lock. The sizes are added before they are cleared, so a second call without
// new sizes counts an item of zero bytes.
void FsRestoreStatistics::countSucceeded() {
  ++m_filesSucceeded;
  ++m_files;
  m_bytes += m_currFileSize;
  m_bytesSucceeded += m_currFileSize;
  m_compBytesSucceeded += m_currFileCompSize;
  ++m_currFileNum;
  m_currFileSize = 0;
  m_currFileCompSize = 0;
}

void FsRestoreStatistics::countFailed() {
  ++m_filesFailed;
  ++m_files;
  m_bytes += m_currFileSize;
  m_bytesFailed += m_currFileSize;
  ++m_currFileNum;
  m_currFileSize = 0;
  m_currFileCompSize = 0;
}

void FsRestoreStatistics::countSkipped() {
  ++m_filesSkipped;
  ++m_files;
  m_bytes += m_currFileSize;
  m_bytesSkipped += m_currFileSize;
  ++m_currFileNum;
  m_currFileSize = 0;
  m_currFileCompSize = 0;
}

void FsRestoreStatistics::fileSucceeded() {
  KyCriticalSectionLock hold(m_lock);
  countSucceeded();
}

// Only the two result counts change. The item is already in m_files, and its bytes stay in the
// totals they were added to.
void FsRestoreStatistics::succeededItemFailed() {
  KyCriticalSectionLock hold(m_lock);
  // The counts are unsigned, so taking one from zero would wrap to a huge number.
  if (m_filesSucceeded == 0) return;
  --m_filesSucceeded;
  ++m_filesFailed;
}

void FsRestoreStatistics::fileFailed() {
  KyCriticalSectionLock hold(m_lock);
  countFailed();
}

void FsRestoreStatistics::fileSkipped() {
  KyCriticalSectionLock hold(m_lock);
  countSkipped();
}

void FsRestoreStatistics::countItem(const CurrSizes& sizes, Total total, bool keepCurrent) {
  KyCriticalSectionLock hold(m_lock);
  // Saved before the item's own sizes overwrite them. With 4096 and 1000 in progress and a failed
  // item of 10 and 8, m_bytesFailed and m_bytes grow by 10, then 4096 and 1000 come back. Without
  // keepCurrent both sizes end at 0, as the counting call clears them.
  const CurrSizes current{m_currFileSize, m_currFileCompSize};
  m_currFileSize = sizes.size;
  m_currFileCompSize = sizes.compressedSize;
  switch (total) {
    case Total::Succeeded:
      countSucceeded();
      break;
    case Total::Failed:
      countFailed();
      break;
    case Total::Skipped:
      countSkipped();
      break;
  }
  if (keepCurrent) {
    m_currFileSize = current.size;
    m_currFileCompSize = current.compressedSize;
  }
}

void FsRestoreStatistics::bytesSucceeded(unsigned long long n) {
  KyCriticalSectionLock hold(m_lock);
  m_bytesSucceeded += n;
  m_bytes += n;
}

// Compressed bytes stay out of m_bytes, which adds up the uncompressed sizes only.
void FsRestoreStatistics::bytesCompressedSucceeded(unsigned long long n) {
  KyCriticalSectionLock hold(m_lock);
  m_compBytesSucceeded += n;
}

void FsRestoreStatistics::bytesFailed(unsigned long long n) {
  KyCriticalSectionLock hold(m_lock);
  m_bytesFailed += n;
  m_bytes += n;
}

void FsRestoreStatistics::bytesSkipped(unsigned long long n) {
  KyCriticalSectionLock hold(m_lock);
  m_bytesSkipped += n;
  m_bytes += n;
}

void FsRestoreStatistics::ObjectProcessed() {
  KyCriticalSectionLock hold(m_lock);
  ++m_objectsProcessed;
}

void FsRestoreStatistics::setCurrFileSize(unsigned long long n) {
  KyCriticalSectionLock hold(m_lock);
  m_currFileSize = n;
}

void FsRestoreStatistics::setCurrFileCompSize(unsigned long long n) {
  KyCriticalSectionLock hold(m_lock);
  m_currFileCompSize = n;
}

// Changes the base of the percentage at once: 5 finished items are 50 percent of 10 but 25 percent
// of 20. timeToUpdateByFiles tests for a difference, so a drop counts as a change too.
void FsRestoreStatistics::setNumFilesToRestore(unsigned long n) {
  KyCriticalSectionLock hold(m_lock);
  m_filesToRestore = n;
}

// Replaces this one count; m_files and the byte totals keep their values, while getPercentDone
// uses the new number from the next call.
void FsRestoreStatistics::setFilesSucceeded(unsigned long n) {
  KyCriticalSectionLock hold(m_lock);
  m_filesSucceeded = n;
}

void FsRestoreStatistics::SetTimeIntervalToUpdate(int seconds) {
  KyCriticalSectionLock hold(m_lock);
  m_updateInterval = seconds;
}

unsigned long long FsRestoreStatistics::getPercentDone() {
  KyCriticalSectionLock hold(m_lock);
  // Also keeps the division below from dividing by zero.
  if (m_filesToRestore == 0) return 100;
  double done = 100.0 * static_cast<double>(m_filesSucceeded + m_filesFailed) /
                static_cast<double>(m_filesToRestore);
  // The cast drops the fraction: 1 finished item of 200 gives 0.5 and so 0, and the second gives
  // 1. With many files, timeToUpdateByFiles therefore stays false for several items in a row.
  return static_cast<unsigned long long>(done);
}

// Both threads report progress, so the stored marks are written under the lock as well.
void FsRestoreStatistics::updatePercentDone() {
  KyCriticalSectionLock hold(m_lock);
  m_lastPercent = getPercentDone();
}

void FsRestoreStatistics::updateNumBytesDone() {
  KyCriticalSectionLock hold(m_lock);
  m_lastByteTotal = getNumBytes();
}

bool FsRestoreStatistics::timeToUpdateByFiles() {
  KyCriticalSectionLock hold(m_lock);
  return getPercentDone() != m_lastPercent;
}

// Leaves the mark where it is, so it keeps answering true until updateNumBytesDone is called. A
// growth of 65535 bytes is not enough, 65536 is. m_bytes only grows, so the subtraction cannot
// wrap.
bool FsRestoreStatistics::timeToUpdateByBytes() {
  KyCriticalSectionLock hold(m_lock);
  return m_bytes - m_lastByteTotal > 0xFFFFull;
}

bool FsRestoreStatistics::timeToUpdateByTime() {
  KyCriticalSectionLock hold(m_lock);
  const int64_t now = KyClock::instance().nowSeconds();
  // The difference is taken in 32 bits as the interval is; a clock that went back gives a
  // negative difference and no update.
  const int32_t passed = static_cast<int32_t>(now - static_cast<int64_t>(m_lastUpdateTime));
  // With an interval of 300 and a last update at 1000, second 1299 answers false and 1300 answers
  // true. The mark moves here, unlike in the other two tests, so one true answer starts the next
  // interval.
  if (passed >= m_updateInterval) {
    m_lastUpdateTime = static_cast<unsigned long long>(now);
    return true;
  }
  return false;
}

unsigned long long FsRestoreStatistics::getCurrFileNum() const {
  KyCriticalSectionLock hold(m_lock);
  return m_currFileNum;
}

unsigned long long FsRestoreStatistics::getNumFilesToRestore() const {
  KyCriticalSectionLock hold(m_lock);
  return m_filesToRestore;
}

unsigned long long FsRestoreStatistics::getNumFilesSucceeded() const {
  KyCriticalSectionLock hold(m_lock);
  return m_filesSucceeded;
}

unsigned long long FsRestoreStatistics::getNumFilesSkipped() const {
  KyCriticalSectionLock hold(m_lock);
  return m_filesSkipped;
}

unsigned long long FsRestoreStatistics::getNumFilesFailed() const {
  KyCriticalSectionLock hold(m_lock);
  return m_filesFailed;
}

unsigned long long FsRestoreStatistics::getNumFiles() const {
  KyCriticalSectionLock hold(m_lock);
  return m_files;
}

unsigned long long FsRestoreStatistics::getCurrFileSize() const {
  KyCriticalSectionLock hold(m_lock);
  return m_currFileSize;
}

unsigned long long FsRestoreStatistics::getCurrFileCompSize() const {
  KyCriticalSectionLock hold(m_lock);
  return m_currFileCompSize;
}

// Both values come from the same moment; two separate getters could pair one item's size with the
// next item's compressed size.
FsRestoreStatistics::CurrSizes FsRestoreStatistics::getCurrSizes() const {
  KyCriticalSectionLock hold(m_lock);
  return CurrSizes{m_currFileSize, m_currFileCompSize};
}

void FsRestoreStatistics::setCurrSizes(const CurrSizes& sizes) {
  KyCriticalSectionLock hold(m_lock);
  m_currFileSize = sizes.size;
  m_currFileCompSize = sizes.compressedSize;
}

FsRestoreStatistics::CurrSizes FsRestoreStatistics::exchangeCurrSizes(const CurrSizes& sizes) {
  KyCriticalSectionLock hold(m_lock);
  const CurrSizes previous{m_currFileSize, m_currFileCompSize};
  m_currFileSize = sizes.size;
  m_currFileCompSize = sizes.compressedSize;
  return previous;
}

unsigned long long FsRestoreStatistics::getNumBytesSucceeded() const {
  KyCriticalSectionLock hold(m_lock);
  return m_bytesSucceeded;
}

unsigned long long FsRestoreStatistics::getNumCompBytesSucceeded() const {
  KyCriticalSectionLock hold(m_lock);
  return m_compBytesSucceeded;
}

unsigned long long FsRestoreStatistics::getNumBytesSkipped() const {
  KyCriticalSectionLock hold(m_lock);
  return m_bytesSkipped;
}

unsigned long long FsRestoreStatistics::getNumBytesFailed() const {
  KyCriticalSectionLock hold(m_lock);
  return m_bytesFailed;
}

// The item in progress is not included until a counting call adds its size.
unsigned long long FsRestoreStatistics::getNumBytes() const {
  KyCriticalSectionLock hold(m_lock);
  return m_bytes;
}

unsigned long long FsRestoreStatistics::getObjectsProcessed() const {
  KyCriticalSectionLock hold(m_lock);
  return m_objectsProcessed;
}

// The hold's lock is named by the statistics it was made for, which the analysis does not
// follow into the member kept here.
FsRestoreStatistics::Hold::Hold(FsRestoreStatistics* statistics) NO_THREAD_SAFETY_ANALYSIS
    : m_section(statistics ? statistics->m_lock : nullptr) {
  if (m_section) m_section->enter(true);
}

FsRestoreStatistics::Hold::~Hold() NO_THREAD_SAFETY_ANALYSIS {
  if (m_section) m_section->leave();
}
