// KYVIWriteQueue: the volume writer's device writes, done on a thread of their own.
//
// The writer fills one page-aligned slot while the thread writes the slots handed over before
// it, so the device works while the next data arrives. A few slots exist (bounded memory); when
// all are handed over, the next hand-over waits for the oldest write to end. Writes are done in
// the order they were handed over, one at a time, so a later write at the same offset is always
// the one that stays.
//
// A failed write stops the queue: the writes after it are dropped, every later hand-over is
// refused, and the failure (offset, length, the device's error) is kept for the writer to report.
//
// Threads: one owner thread calls every member; the writing thread only touches the device and
// the queue's own state. The owner does not use the device while writes are outstanding; drain()
// waits for that.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KyThreadAnnotations.h"

class KYVolumeUnix;

class KYVIWriteQueue {
 public:
  struct Failure {
    unsigned long long offset = 0;  // where the failed write began
    unsigned long long length = 0;  // its length
    std::string error;              // the device's error text
  };

  // `slotBytes` is a multiple of `blockSize`; `slots` at least 2. Check ok() afterwards.
  KYVIWriteQueue(KYVolumeUnix& volume, unsigned long long blockSize, std::size_t slotBytes,
                 std::size_t slots);
  // Waits for the write in progress; writes not begun yet are dropped.
  ~KYVIWriteQueue();
  KYVIWriteQueue(const KYVIWriteQueue&) = delete;
  KYVIWriteQueue& operator=(const KYVIWriteQueue&) = delete;

  // False when the slots or the thread could not be had.
  bool ok() const { return _ok; }
  std::size_t slotBytes() const { return _slotBytes; }
  // The slot the owner fills; valid until the next submit.
  char* fillSlot() const { return _slots[_fill].get(); }

  // Hands the first `length` bytes of the fill slot over for `offset` and makes another slot the
  // fill slot (waiting for one while all are handed over). False, with nothing handed over, once
  // a write has failed.
  bool submit(unsigned long long offset, std::size_t length);
  // Hands `length` bytes at `data`, memory of the owner's that `keep` holds, over for `offset`:
  // written from where they are, and `keep` let go once they are. Waits while as many such
  // writes as there are slots are outstanding (bounded memory). False, with nothing handed over,
  // once a write has failed.
  bool submitHeld(unsigned long long offset, const char* data, std::size_t length,
                  std::shared_ptr<const void> keep);
  // Waits until every handed-over write has ended. False when one failed.
  bool drain();
  // True once a write failed (does not wait).
  bool failed() const;
  // The first failed write (meaningful once failed()).
  Failure failure() const;

 private:
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  struct Job {
    std::size_t slot;  // the slot written, or kNoSlot: the held memory
    unsigned long long offset;
    std::size_t length;
    const char* data = nullptr;  // of a held write
    std::shared_ptr<const void> keep;
  };
  // A job ended or was dropped: its slot is free again, or its held memory let go (`job.keep`
  // moved out, to be let go after the lock).
  void release(Job& job, std::shared_ptr<const void>& keep) REQUIRES(_lock);
  struct FreeSlot {
    void operator()(char* p) const;
  };
  void run();
  bool writeOne(const Job& job, Failure& failure);

  KYVolumeUnix& _volume;
  unsigned long long _blockSize;
  std::size_t _slotBytes;
  std::vector<std::unique_ptr<char, FreeSlot>> _slots;
  std::size_t _fill = 0;  // the owner's slot

  mutable KyAnnotatedMutex _lock;                    // guards the members below up to _failure
  std::condition_variable _work;                     // a job was queued, or the thread is to stop
  std::condition_variable _done;                     // a job ended (its slot is free again)
  std::deque<Job> _jobs GUARDED_BY(_lock);           // handed over, not yet begun
  std::vector<std::size_t> _free GUARDED_BY(_lock);  // slots neither filled nor handed over
  bool _busy GUARDED_BY(_lock) = false;              // the thread is writing a job
  std::size_t _held GUARDED_BY(_lock) = 0;           // held writes handed over, not ended
  bool _stop GUARDED_BY(_lock) = false;              // the thread is to end
  bool _failed GUARDED_BY(_lock) = false;            // a write failed
  Failure _failure GUARDED_BY(_lock);                // the first failed write

  bool _ok = false;
  std::thread _thread;
};
