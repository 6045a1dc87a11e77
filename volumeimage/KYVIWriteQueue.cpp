// KYVIWriteQueue: slots handed from the volume writer to its device-writing thread.
#include "KYVIWriteQueue.h"

#include <stdlib.h>

#include <system_error>

#include "volume/KYVolume.h"

void KYVIWriteQueue::FreeSlot::operator()(char* p) const { ::free(p); }

KYVIWriteQueue::KYVIWriteQueue(KYVolumeUnix& volume, unsigned long long blockSize,
                               std::size_t slotBytes, std::size_t slots)
    : _volume(volume), _blockSize(blockSize), _slotBytes(slotBytes) {
  if (slots < 2 || slotBytes == 0 || blockSize == 0) return;
  for (std::size_t i = 0; i < slots; ++i) {
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, slotBytes) != 0) return;
    _slots.emplace_back(static_cast<char*>(memory));
    if (i != 0) _free.push_back(i);
  }
  try {
    _thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return;
  }
  _ok = true;
}

KYVIWriteQueue::~KYVIWriteQueue() {
  {
    KyMutexHold hold(_lock);
    _stop = true;
    _jobs.clear();
  }
  _work.notify_all();
  if (_thread.joinable()) _thread.join();
}

bool KYVIWriteQueue::submit(unsigned long long offset, std::size_t length) {
  KyMutexLock hold(_lock);
  if (_failed) return false;
  if (length > 0) {
    _jobs.push_back(Job{_fill, offset, length, nullptr, nullptr});
    _work.notify_one();
    while (_free.empty()) hold.wait(_done);
  } else if (_free.empty()) {
    return true;  // nothing handed over: the fill slot stays
  } else {
    _free.push_back(_fill);
  }
  _fill = _free.back();
  _free.pop_back();
  return !_failed;
}

bool KYVIWriteQueue::submitHeld(unsigned long long offset, const char* data, std::size_t length,
                                std::shared_ptr<const void> keep) {
  KyMutexLock hold(_lock);
  while (!_failed && _held >= _slots.size()) hold.wait(_done);
  if (_failed) return false;
  if (length == 0) return true;
  _jobs.push_back(Job{kNoSlot, offset, length, data, std::move(keep)});
  ++_held;
  _work.notify_one();
  return true;
}

void KYVIWriteQueue::release(Job& job, std::shared_ptr<const void>& keep) {
  if (job.slot == kNoSlot) {
    --_held;
    keep = std::move(job.keep);
  } else {
    _free.push_back(job.slot);
  }
}

bool KYVIWriteQueue::drain() {
  KyMutexLock hold(_lock);
  while (!((_jobs.empty() && !_busy) || _failed)) hold.wait(_done);
  // After a failure the thread drops what is queued; wait for it to be idle all the same, so
  // the owner may use the device again.
  while (!(_jobs.empty() && !_busy)) hold.wait(_done);
  return !_failed;
}

bool KYVIWriteQueue::failed() const {
  KyMutexHold hold(_lock);
  return _failed;
}

KYVIWriteQueue::Failure KYVIWriteQueue::failure() const {
  KyMutexHold hold(_lock);
  return _failure;
}

void KYVIWriteQueue::run() {
  KyMutexLock hold(_lock);
  for (;;) {
    while (!(_stop || !_jobs.empty())) hold.wait(_work);
    if (_stop) return;
    Job job = std::move(_jobs.front());
    _jobs.pop_front();
    std::vector<std::shared_ptr<const void>> letGo(1);  // held memory, let go after the lock
    bool written = true;
    Failure failure;
    if (!_failed) {
      _busy = true;
      hold.unlock();
      written = writeOne(job, failure);
      hold.lock();
      _busy = false;
    }
    if (!written && !_failed) {
      _failed = true;
      _failure = failure;
      // What was handed over after the failed write is never written: its slots come back.
      for (Job& dropped : _jobs) {
        letGo.emplace_back();
        release(dropped, letGo.back());
      }
      _jobs.clear();
    }
    release(job, letGo[0]);
    _done.notify_all();
    hold.unlock();
    letGo.clear();
    hold.lock();
  }
}

bool KYVIWriteQueue::writeOne(const Job& job, Failure& failure) {
  const char* data = job.slot == kNoSlot ? job.data : _slots[job.slot].get();
  // Whole blocks first (they can bypass the page cache), then a final short block.
  const unsigned long long whole = job.length / _blockSize * _blockSize;
  unsigned long long written = 0;
  if (whole > 0 && _volume.WriteBytes(job.offset, data, whole, written) != 1) {
    failure = Failure{job.offset, whole, _volume.GetErrorString()};
    return false;
  }
  if (job.length > whole) {
    unsigned long long tail = 0;
    if (_volume.WriteBytes(job.offset + whole, data + whole, job.length - whole, tail) != 1) {
      failure = Failure{job.offset + whole, job.length - whole, _volume.GetErrorString()};
      return false;
    }
  }
  return true;
}
