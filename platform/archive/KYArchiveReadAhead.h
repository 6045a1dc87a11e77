// The archive reader's read-ahead: a thread of its own that receives the storage server's stream
// into large shared chunks while the reading thread takes the frames out of those before it, and
// checks each pipeline buffer's payload on the way. Used by KYArchive.cpp only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "PipelineBuffer.h"
#include "archive/KYArchive.h"
#include "foundation/KyThreadAnnotations.h"
#include "messaging/CKyNetwork.h"

// The stream is received in reads of up to this many bytes, from which the frames are taken: a
// run of small buffers costs one receive, not two or three each.
inline constexpr std::size_t kStageBytes = 1u << 20;
// With read-ahead, the stream is received into chunks of this many bytes, filled with all the
// socket holds; a frame that would go on past its chunk begins the next one (what came of it so
// far is moved there), so that every frame of up to a chunk (a buffer of 1 MiB of data with its
// headers) lies whole in one and its payload is read where it stands.
inline constexpr std::size_t kChunkBytes = kStageBytes + (64u << 10);
// With read-ahead, at most this many receives wait for the reading thread; once that many
// wait, the receiving thread sleeps until half of them are taken (a wake-up for every chunk
// taken would cost the reading thread a system call each time).
inline constexpr std::size_t kChunksAhead = 4;
inline constexpr std::size_t kChunksResume = kChunksAhead / 2;
// Chunks given back are kept for the next receives, up to this many.
inline constexpr std::size_t kSpareChunks = kChunksAhead;
// At most this many chunks are held for payloads handed out where they stand (a writer may keep
// them, ReadBufRet_t::owner): beyond, a payload is handed out in a buffer of its own.
inline constexpr std::size_t kChunksKeptAtMost = 32;

// The memory of the read-ahead's chunks. A chunk is shared: the reading thread holds the one it
// takes frames from, and an item's writer may keep a payload where it stands in a chunk (a small
// file's data, until the file is on disk). A chunk comes back here when its last holder lets it
// go, from any thread, also after its read-ahead ended.
struct ChunkHome {
  KyAnnotatedMutex lock;                               // guards spare
  std::vector<unsigned char*> spare GUARDED_BY(lock);  // given back, for the next chunks
  std::atomic<std::size_t> inUse{0};                   // chunks handed out and not back
  ~ChunkHome() {
    for (unsigned char* bytes : spare) delete[] bytes;
  }
};

// The deleter of a chunk's shared pointer: gives the chunk back to its home (kept as a spare, up
// to kSpareChunks, else freed).
struct ChunkBack {
  std::shared_ptr<ChunkHome> home;
  void operator()(unsigned char* bytes) const;
};

// The one parse of the stream's frames: where the frame in progress stands, taken piece by piece.
// The read-ahead's walk and the reading thread each keep one. A pipeline buffer's frame (of type
// PL_FRAME_TYPE and long enough for its buffer header) has its buffer header taken first, on its
// own; the rest of its body, and the body of any other frame, is the caller's to place.
struct FrameParse {
  // What the bytes just taken completed.
  enum class Step {
    None,
    FrameHeader,   // the frame header: type, bodyLength, pipeline and overLimit are known
    BufferHeader,  // a pipeline frame's buffer header, in `head`
  };
  unsigned char frame[CKyNetwork::kFrameHeaderLength] = {};
  std::size_t frameHave = 0;
  uint32_t type = 0;           // the frame's type
  std::size_t bodyLength = 0;  // its body's length
  std::size_t bodyHave = 0;    // body bytes taken (the buffer header included)
  bool pipeline = false;       // a pipeline buffer's frame
  bool overLimit = false;      // the frame header gives a body over the limit
  unsigned char head[PL_BUFFER_HEADER_SIZE] = {};
  std::size_t headHave = 0;

  // Where the next bytes go when they are part of a header (null: they are body bytes), and in
  // `want` how many the part in progress still needs.
  unsigned char* headerRoom(std::size_t* want) {
    if (frameHave < CKyNetwork::kFrameHeaderLength) {
      *want = CKyNetwork::kFrameHeaderLength - frameHave;
      return frame + frameHave;
    }
    if (pipeline && headHave < PL_BUFFER_HEADER_SIZE) {
      *want = PL_BUFFER_HEADER_SIZE - headHave;
      return head + headHave;
    }
    *want = bodyLength - bodyHave;
    return nullptr;
  }
  // The next `n` bytes (at most what headerRoom said) were taken, a header's into its room.
  Step took(std::size_t n);
  // The frame is whole (and not over the limit).
  bool whole() const {
    return frameHave == CKyNetwork::kFrameHeaderLength && !overLimit && bodyHave == bodyLength;
  }
  // On to the next frame.
  void reset() { *this = FrameParse(); }
};

// A pipeline buffer's payload checked against its header's CRC by the read-ahead: where it
// starts in the stream, its length, the CRC its header gives, and whether the bytes have it.
struct CheckedPayload {
  uint64_t at = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
  bool sound = false;
};

// The read-ahead's walk over the frames of the stream, as the receiving thread takes them, to
// check each pipeline buffer's payload while its bytes are fresh in the receiving processor's
// cache (a payload whole in one chunk the reading thread may never copy), and to tell where the
// frame in progress began. The reading thread takes the outcome only for a payload at the same
// place, of the same length and CRC, and checks any other itself: the walk only spares it work.
class FrameWalk {
 public:
  // The next `n` bytes of the stream; the payloads that end in them go to `checked`.
  void take(const unsigned char* p, std::size_t n, std::vector<CheckedPayload>& checked);

  // Walks no further.
  void abandon() { m_lost = true; }

  // The frame in progress, part of it taken: where in the stream it began, and its whole length
  // (0 while its frame header is not whole). False between frames, and once the walk stopped.
  bool openFrame(uint64_t* start, std::size_t* length) const;

 private:
  // The buffer header is whole; its payload starts at stream offset `at`.
  void startPayload(uint64_t at);

  bool m_lost = false;
  uint64_t m_at = 0;  // stream offset of the next byte
  FrameParse m_parse;
  bool m_checking = false;  // the payload is checked as it comes
  CheckedPayload m_payload;
  uint32_t m_crc = 0;
};

// Read-ahead: a thread of its own receives the stream into chunks of kChunkBytes while the
// reading thread takes the frames out of the chunks before it (no large payload is received in
// place then), and checks the payloads as they come. The stream's end or failure comes after
// every chunk received before it.
struct KYArchive::ReadAhead {
  struct Chunk {
    std::shared_ptr<unsigned char> bytes;
    std::size_t size = 0;
    std::vector<CheckedPayload> checked;  // the payloads that end in it
  };
  CKyNetwork& net;
  std::shared_ptr<ChunkHome> home = std::make_shared<ChunkHome>();
  KyAnnotatedMutex lock;                     // guards the members below
  std::condition_variable arrived;           // a chunk came, or the stream ended
  std::condition_variable taken;             // room came after `full`, or the thread is to stop
  std::deque<Chunk> ready GUARDED_BY(lock);  // received, not taken yet, in order
  // A chunk's list of outcomes emptied by the reading thread, kept for the next chunk's.
  std::vector<CheckedPayload> spareChecked GUARDED_BY(lock);
  bool stop GUARDED_BY(lock) = false;   // the thread is to end
  bool full GUARDED_BY(lock) = false;   // the thread waits until `ready` is down to kChunksResume
  bool ended GUARDED_BY(lock) = false;  // the stream ended (after `ready`)
  CKyNetwork::PartialRead end GUARDED_BY(lock) = CKyNetwork::PartialRead::Closed;  // how
  int endErrno GUARDED_BY(lock) = 0;  // the errno of that end
  FrameWalk walk;                     // the receiving thread's own
  std::thread thread;

  explicit ReadAhead(CKyNetwork& connection) : net(connection) {}
  ~ReadAhead();

  // A chunk to receive into: one given back, else a new one (null when there is no memory).
  std::shared_ptr<unsigned char> newChunk();

  // Whether a payload may be kept where it stands in a chunk: the chunks so kept stay few.
  bool mayKeepInPlace() const {
    return home->inUse.load(std::memory_order_relaxed) < kChunksAhead + 2 + kChunksKeptAtMost;
  }

  void run();

  // `k` more bytes received at `p`, after the `n` of the chunk before them.
  void received(const unsigned char* p, std::size_t k, std::size_t& n,
                std::vector<CheckedPayload>& checked);

  // The first `size` bytes of `chunk` to the reading thread, with the outcomes in `checked`,
  // which then holds none (the list the reading thread gave back, when there is one).
  void pass(std::shared_ptr<unsigned char> chunk, std::size_t size,
            std::vector<CheckedPayload>& checked);

  // The next chunk in place of `stage` (let go), waiting at most `waitMs`: Data, Timeout, or
  // how the stream ended once every chunk before its end was taken. The chunk's outcomes go
  // after those of `checkedAll` not passed yet (from `checkedAt` on, which the passed ones leave).
  CKyNetwork::PartialRead take(std::shared_ptr<unsigned char>& stage, std::size_t& size,
                               std::vector<CheckedPayload>& checkedAll, std::size_t& checkedAt,
                               int waitMs, int* errnum);
};
