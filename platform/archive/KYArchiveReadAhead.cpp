#include "archive/KYArchiveReadAhead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

void ChunkBack::operator()(unsigned char* bytes) const {
  home->inUse.fetch_sub(1, std::memory_order_relaxed);
  KyMutexHold hold(home->lock);
  if (home->spare.size() >= kSpareChunks) {
    delete[] bytes;
    return;
  }
  try {
    home->spare.push_back(bytes);
  } catch (const std::bad_alloc&) {
    delete[] bytes;
  }
}

FrameParse::Step FrameParse::took(std::size_t n) {
  if (frameHave < CKyNetwork::kFrameHeaderLength) {
    frameHave += n;
    if (frameHave < CKyNetwork::kFrameHeaderLength) return Step::None;
    CKyNetwork::FrameHeader parsed;
    overLimit = !CKyNetwork::ParseFrameHeader(frame, &parsed);
    type = parsed.type;
    bodyLength = parsed.length;
    pipeline = type == PL_FRAME_TYPE && bodyLength >= PL_BUFFER_HEADER_SIZE;
    return Step::FrameHeader;
  }
  bodyHave += n;
  if (!pipeline || headHave == PL_BUFFER_HEADER_SIZE) return Step::None;
  headHave += n;
  return headHave == PL_BUFFER_HEADER_SIZE ? Step::BufferHeader : Step::None;
}

void FrameWalk::take(const unsigned char* p, std::size_t n, std::vector<CheckedPayload>& checked) {
  while (n > 0 && !m_lost) {
    std::size_t want = 0;
    unsigned char* const room = m_parse.headerRoom(&want);
    const std::size_t k = std::min(n, want);
    if (room) {
      std::memcpy(room, p, k);
    } else if (m_checking) {
      m_crc = Crc32c(p, k, m_crc);
    }
    const FrameParse::Step step = m_parse.took(k);
    p += k;
    n -= k;
    m_at += k;
    // Past a frame over the limit nothing is walked (the reading thread ends the stream there).
    if (step == FrameParse::Step::FrameHeader) m_lost = m_parse.overLimit;
    if (step == FrameParse::Step::BufferHeader) startPayload(m_at);
    if (m_parse.whole()) {
      if (m_checking)
        checked.push_back(
            CheckedPayload{m_payload.at, m_payload.length, m_payload.crc, m_crc == m_payload.crc});
      m_parse.reset();
      m_checking = false;
    }
  }
}

bool FrameWalk::openFrame(uint64_t* start, std::size_t* length) const {
  if (m_lost || m_parse.frameHave == 0) return false;
  const bool headerWhole = m_parse.frameHave == CKyNetwork::kFrameHeaderLength;
  *start = m_at - (headerWhole ? m_parse.frameHave + m_parse.bodyHave : m_parse.frameHave);
  *length = headerWhole ? m_parse.frameHave + m_parse.bodyLength : 0;
  return true;
}

void FrameWalk::startPayload(uint64_t at) {
  PipelineBufferHeader h;
  m_checking = DecodePipelineBufferHeader(m_parse.head, &h) == PipelineHeaderStatus::Ok &&
               h.length == m_parse.bodyLength - PL_BUFFER_HEADER_SIZE;
  m_payload = CheckedPayload{at, h.length, h.crc, false};
  m_crc = 0;
}

KYArchive::ReadAhead::~ReadAhead() {
  {
    KyMutexHold hold(lock);
    stop = true;
  }
  taken.notify_all();
  if (!thread.joinable()) return;  // never started: the connection stays as it is
  // A receive waiting in the socket ends at once.
  net.Shutdown();
  thread.join();
}

std::shared_ptr<unsigned char> KYArchive::ReadAhead::newChunk() {
  unsigned char* bytes = nullptr;
  {
    KyMutexHold hold(home->lock);
    if (!home->spare.empty()) {
      bytes = home->spare.back();
      home->spare.pop_back();
    }
  }
  if (!bytes) bytes = new (std::nothrow) unsigned char[kChunkBytes];
  if (!bytes) return nullptr;
  // Counted first: a failed shared_ptr gives the memory back through its deleter.
  home->inUse.fetch_add(1, std::memory_order_relaxed);
  try {
    return std::shared_ptr<unsigned char>(bytes, ChunkBack{home});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void KYArchive::ReadAhead::run() {
  // The chunk being filled: its first `n` bytes received, the first at stream offset `at`.
  std::shared_ptr<unsigned char> chunk;
  std::size_t n = 0;
  uint64_t at = 0;
  std::vector<CheckedPayload> checked;  // the payloads that end in it
  for (;;) {
    {
      KyMutexLock hold(lock);
      if (ready.size() >= kChunksAhead) {
        full = true;
        while (!stop && full) hold.wait(taken);
      }
      if (stop) return;
    }
    int errnum = 0;
    CKyNetwork::PartialRead got = CKyNetwork::PartialRead::Failed;
    if (!chunk) chunk = newChunk();
    if (!chunk) {
      errnum = ENOMEM;
    } else {
      std::size_t more = 0;
      got = net.ReceiveSome(chunk.get() + n, kChunkBytes - n, KYARCHIVE_READ_WAIT_MAX_MS, &more,
                            &errnum);
      if (got == CKyNetwork::PartialRead::Data) received(chunk.get() + n, more, n, checked);
    }
    if (got == CKyNetwork::PartialRead::Timeout) continue;
    // What else is there already fills the chunk: the fewer the chunks, the more payloads lie
    // whole in one. The stream's end found on the way comes after the chunk.
    CKyNetwork::PartialRead after = CKyNetwork::PartialRead::Data;
    int afterErrno = 0;
    while (got == CKyNetwork::PartialRead::Data && n < kChunkBytes &&
           after == CKyNetwork::PartialRead::Data) {
      std::size_t more = 0;
      after = net.ReceiveSome(chunk.get() + n, kChunkBytes - n, 0, &more, &afterErrno);
      if (after == CKyNetwork::PartialRead::Data) received(chunk.get() + n, more, n, checked);
    }
    if (got == CKyNetwork::PartialRead::Data &&
        (after == CKyNetwork::PartialRead::Data || after == CKyNetwork::PartialRead::Timeout)) {
      // The stream goes on. A frame begun in this chunk that may still fit in one goes on in
      // the next chunk: with nothing whole before it, this one waits for the rest of it.
      uint64_t start = 0;
      std::size_t length = 0;
      if (walk.openFrame(&start, &length) && start >= at && length <= kChunkBytes) {
        const std::size_t whole = static_cast<std::size_t>(start - at);
        if (whole == 0) continue;
        std::shared_ptr<unsigned char> next = newChunk();
        if (next) {
          std::memcpy(next.get(), chunk.get() + whole, n - whole);
          pass(std::move(chunk), whole, checked);
          chunk = std::move(next);
          n -= whole;
          at += whole;
          checked.clear();
          continue;
        }
        // No memory for it: the frame goes on in the next chunk as it comes.
      }
    }
    if (n > 0) pass(std::move(chunk), n, checked);
    chunk.reset();
    at += n;
    n = 0;
    checked.clear();
    if (got == CKyNetwork::PartialRead::Data && after != CKyNetwork::PartialRead::Data &&
        after != CKyNetwork::PartialRead::Timeout) {
      got = after;
      errnum = afterErrno;
    }
    if (got != CKyNetwork::PartialRead::Data) {
      KyMutexHold hold(lock);
      ended = true;
      end = got;
      endErrno = errnum;
      arrived.notify_one();
      return;
    }
  }
}

void KYArchive::ReadAhead::received(const unsigned char* p, std::size_t k, std::size_t& n,
                                    std::vector<CheckedPayload>& checked) {
  try {
    walk.take(p, k, checked);
  } catch (const std::bad_alloc&) {
    // The reading thread checks the payloads itself from here on.
    walk.abandon();
  }
  n += k;
}

void KYArchive::ReadAhead::pass(std::shared_ptr<unsigned char> chunk, std::size_t size,
                                std::vector<CheckedPayload>& checked) {
  KyMutexHold hold(lock);
  ready.push_back(Chunk{std::move(chunk), size, std::move(checked)});
  checked = std::move(spareChecked);
  checked.clear();
  spareChecked = std::vector<CheckedPayload>();
  arrived.notify_one();
}

CKyNetwork::PartialRead KYArchive::ReadAhead::take(std::shared_ptr<unsigned char>& stage,
                                                   std::size_t& size,
                                                   std::vector<CheckedPayload>& checkedAll,
                                                   std::size_t& checkedAt, int waitMs,
                                                   int* errnum) {
  KyMutexLock hold(lock);
  auto come = [&]() REQUIRES(lock) { return !ready.empty() || ended; };
  if (!come() && (waitMs <= 0 || !hold.waitFor(arrived, std::chrono::milliseconds(waitMs), come))) {
    return CKyNetwork::PartialRead::Timeout;
  }
  if (ready.empty()) {
    *errnum = endErrno;
    return end;
  }
  stage = std::move(ready.front().bytes);
  size = ready.front().size;
  std::vector<CheckedPayload>& outcomes = ready.front().checked;
  checkedAll.erase(checkedAll.begin(), checkedAll.begin() + static_cast<std::ptrdiff_t>(checkedAt));
  checkedAt = 0;
  checkedAll.insert(checkedAll.end(), outcomes.begin(), outcomes.end());
  // Its list goes back for the next chunk's outcomes.
  if (outcomes.capacity() > spareChecked.capacity()) {
    outcomes.clear();
    spareChecked.swap(outcomes);
  }
  ready.pop_front();
  if (full && ready.size() <= kChunksResume) {
    full = false;
    taken.notify_one();
  }
  return CKyNetwork::PartialRead::Data;
}
