// The items the job asked for, on their way through the stream (FclAskedItems.h): each item the
// stream brings is paired with the seek entry that asked for it, so that an item passed over, one
// the storage side could not read before any of it came, or one still missing when its archive,
// the stop or a full destination ends the stream is named failed with its cause.
//
// noteItemStart runs on the reader thread; failAskedItems and failItemsNotStreamed on the reader
// thread or, once the reader has ended, on the process thread.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FsRestoreObjectsFactory.h"
#include "PipelineBuffer.h"
#include "log/LogWriter.h"

namespace {

// Bytes 8 to 15 of a buffer's header: the buffer's offset in its archive file, which for an
// item's first buffer is the offset its seek entry (its catalogue line) gives.
constexpr std::size_t kBufferOffsetField = 8;

std::string nameOf(const FclAskedItems::Item& item) {
  if (!item.path.empty()) return item.path;
  char label[64];
  std::snprintf(label, sizeof label, "<archive offset %llu>",
                static_cast<unsigned long long>(item.offset));
  return label;
}

}  // namespace

std::size_t FclRestore::failAskedItems(const std::vector<FclAskedItems::Item>& items,
                                       unsigned int code, const char* why,
                                       const std::string& cause) {
  for (const FclAskedItems::Item& item : items) {
    std::string name = nameOf(item);
    // A mapped item is named where its mapping sends it, as it would be had it come.
    std::string mapped;
    if (m_factory && !item.path.empty() && m_factory->findMappingPath(mapped, item.path) != 0 &&
        !mapped.empty()) {
      name = mapped;
    }
    KY_LOG_ERROR(logJobId(), "'%s' (archive offset %llu) is not restored: %s", name.c_str(),
                 static_cast<unsigned long long>(item.offset), why);
    // Not the reader's current item: its sizes and skip flag stay out of this one. An item a
    // lost link left out says which link and how.
    recordResultOffReader(name.c_str(), static_cast<int>(code), item.size, 0, false, nullptr,
                          std::string(), cause.empty() ? linkLost() : cause);
  }
  return items.size();
}

void FclRestore::failItemsNotStreamed(uint64_t generation, unsigned int code, const char* why) {
  if (!tracksAskedItems()) return;
  // After a stop the stream ends (its archive closes, the restore ends) because the job was
  // stopped: what it never brought was not reached, whatever end comes first.
  if (m_stopReceived != 0 && code == kErrNotInStream) {
    code = kErrStoppedBefore;
    why = "the job was stopped before it came";
  }
  failAskedItems(m_askedItems.drain(generation), code, why);
}

void FclRestore::noteItemStart(const void* buffer) {
  m_itemStarted = true;
  m_itemHeaderSeen = false;
  m_askedItemValid = false;
  m_itemNotAsked = false;
  if (!tracksAskedItems() || !buffer) return;
  const uint64_t offset = PlGetU64(static_cast<const char*>(buffer) + kBufferOffsetField);
  FclAskedItems::Item item;
  std::vector<FclAskedItems::Item> missed;
  switch (m_askedItems.start(m_readerGeneration, offset, item, missed)) {
    case FclAskedItems::Start::Untracked:
      break;
    case FclAskedItems::Start::Asked:
      m_askedItem = std::move(item);
      m_askedItemValid = true;
      break;
    case FclAskedItems::Start::NotAsked:
      KY_LOG_ERROR(logJobId(),
                   "The archive brings an item at offset %llu that no seek entry asked for; it "
                   "is not restored",
                   static_cast<unsigned long long>(offset));
      m_itemNotAsked = true;
      break;
  }
  failAskedItems(missed, kErrNotInStream, "the archive passed over it");
}
