// KyArchiveReadAhead: reads an archive file ahead of its reader on a thread of its own, for a
// KyArchiveFile opened with the read-ahead on.
//
// From the offset it is started at, the thread reads the file a part at a time (128 KiB after a
// start, doubling up to 1 MiB; a part holds whole buffers only, so a larger buffer makes a part
// of its own) and checks every buffer of the part with KyArchiveFile::check, as a direct read
// would. It goes on with the buffer after each one while the header was sound (after a CRC
// mismatch too), and stops after a buffer whose end it cannot know (end of file, short file,
// damaged header, failed read). At most four parts exist, and the thread reads a further part
// only while less than a few MiB of checked parts wait for the reader, so the memory is bounded
// and a reader that stops asking costs at most that much reading. A buffer the reader keeps
// (keepTaken) holds its part's storage until releaseKept, and the part reads into other storage;
// the reader bounds how much it keeps (keptStores).
//
// Threads: take, restart and cancel from the reader's thread only (the one that uses the
// KyArchiveFile); the destructor stops and joins the thread, after which the descriptor may be
// closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KyArchiveFile.h"

class KyArchiveReadAhead {
 public:
  // What take found.
  enum class Taken {
    Hit,      // the buffer was read ahead: `found` and the data say what a direct read would
    Pending,  // not yet, but on its way (only when take does not wait)
    Miss,     // it will not come: not where the read-ahead is going, or the read-ahead stopped
  };

  // Reads `fd` (the file at `path`, `size` bytes at its open); nothing is read before restart.
  KyArchiveReadAhead(int fd, std::string path, uint64_t size);
  // Stops the thread, waiting for a read in progress; the descriptor is not used after it.
  ~KyArchiveReadAhead();
  KyArchiveReadAhead(const KyArchiveReadAhead&) = delete;
  KyArchiveReadAhead& operator=(const KyArchiveReadAhead&) = delete;

  // Starts the thread; false when it cannot be started (the file is then read directly).
  bool start();
  // The buffer at `offset`, when it is among the buffers read ahead: every buffer read ahead
  // before it is dropped, and on Hit `*found` is what its checks found and `*data` its whole
  // buffer when the status is Ok (null otherwise), both valid until the next take, restart or
  // cancel. With `wait`, waits until the buffer is read or will not come (never returns
  // Pending).
  Taken take(uint64_t offset, bool wait, const KyArchiveFile::Found** found,
             const unsigned char** data);
  // Keeps the bytes of the last Hit with data valid after the next take, restart or cancel too,
  // until releaseKept: the part they lie in reads into other storage when it is used again.
  void keepTaken();
  // Stores held only for kept buffers.
  std::size_t keptStores() const { return m_keptStores; }
  // The buffers kept so far are no longer kept: their storage is used again.
  void releaseKept();
  // Drops what was read ahead and reads on from `offset` (the buffer after the one just read).
  void restart(uint64_t offset);
  // Drops what was read ahead and reads nothing more until the next restart.
  void cancel();

 private:
  struct Part;
  class PartSource;

  // Takes the next buffer of the reader's part, as take's Hit.
  Taken hit(const KyArchiveFile::Found** found, const unsigned char** data);
  void run();
  // Reads and checks the part of the file from `start` (outside the lock: the part belongs to
  // the thread while it is read).
  void readPart(Part& part, uint64_t start, std::size_t partSize);
  // Whether the thread may read a further part now: room for it (m_lock held).
  bool mayRead() const;
  // Whether the reader has taken half of what may wait (m_lock held).
  bool lowOnReady() const;
  // Whether the thread is to read now: room, and it is refilling or the reader took half.
  bool dueToRead() const;
  // Wakes the thread when it waits and is due to read (m_lock held).
  void wakeThreadIfDue();
  // Gives a part back to the free ones (m_lock held).
  void release(Part* part);
  // Drops the reader's part and the ready ones (m_lock held).
  void dropAll();
  // A new generation: nothing read before counts, reading on only when `active` (m_lock held).
  void startOver(bool active);

  const int m_fd;                              // the file (owned by the KyArchiveFile)
  const std::string m_path;                    // its path, for the error texts
  const uint64_t m_size;                       // its size at open
  std::vector<std::unique_ptr<Part>> m_parts;  // every part
  std::thread m_thread;                        // reads ahead
  // Used only by the reader's calls, never by the thread, so the reader reads them without the
  // lock (a part comes from m_ready and goes back to m_free under it).
  Part* m_current = nullptr;       // the ready part the reader takes buffers from
  std::size_t m_currentEntry = 0;  // its next buffer
  std::size_t m_keptStores = 0;    // m_keptBytes.size()
  bool m_keptTaken = false;        // a buffer was kept since the last releaseKept
  Part* m_lastTaken = nullptr;     // the part of the last Hit with data, until the next call

  // State below is guarded by m_lock.
  std::mutex m_lock;
  std::condition_variable m_changed;  // a part became ready or free, a restart, a stop
  bool m_quit = false;                // the destructor runs: the thread leaves
  uint64_t m_generation = 0;          // counts restarts and cancels: a part read before is dropped
  bool m_active = false;              // reading on from a restart
  bool m_ended = false;               // the last ready part ends with a buffer of unknown end
  bool m_failed = false;              // reading a part threw (no memory): the reader reads itself
  uint64_t m_next = 0;                // where the next part begins
  std::size_t m_partSize = 0;         // bytes the next part reads at least
  bool m_refilling = true;            // reading on until full (else: until the reader took half)
  bool m_threadWaiting = false;       // the thread waits for something to do
  bool m_readerWaiting = false;       // the reader waits in take
  std::vector<Part*> m_free;          // parts nobody uses
  std::deque<Part*> m_ready;          // parts read and checked, in file order
  // Storage of parts released while kept buffers lay in it, and storage to give such parts.
  std::vector<KyArchiveFile::Bytes> m_keptBytes;
  std::vector<KyArchiveFile::Bytes> m_spareBytes;
};
