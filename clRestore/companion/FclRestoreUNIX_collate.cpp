// The companion's collator of index metadata: an item's index header may come in several
// buffers, and nothing of it is used before the last one is in.
#include <cstdint>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "PipelineBuffer.h"
#include "archive/IndexMetaDataHelper.h"
#include "log/LogWriter.h"

namespace {
// Offset of the payload length in the pipeline buffer's header.
constexpr std::size_t kPayloadLengthAt = 36;
}  // namespace

int FclRestoreUNIX::CollateIdxMetadataIfRequired(void* buffer, int length,
                                                 ParseBufferParams& params,
                                                 IdxMetadata::IdxMetaData& metadata) {
  const unsigned long long job = m_owner ? m_owner->logJobId() : 0;
  if (!buffer || length < 0) {
    KY_LOG_ERROR(job, "Failed to parse IndexHeader buffer");
    return -1;
  }
  const char* bytes = static_cast<const char*>(buffer);
  const uint32_t payloadLength = PlGetU32(bytes + kPayloadLengthAt);
  // The header's own length is taken only when the buffer really holds that much.
  if (payloadLength > static_cast<uint32_t>(length)) {
    KY_LOG_ERROR(job, "Failed to parse IndexHeader buffer");
    return -1;
  }
  params.payload = bytes + PL_BUFFER_HEADER_SIZE;
  params.length = payloadLength;
  if (m_idxMetaHelper.parseBuffer(params, metadata) != 0) {
    KY_LOG_ERROR(job, "Failed to parse IndexHeader buffer");
    return -1;
  }
  if (m_idxMetaHelper.isMultiBuffer()) {
    KY_LOG(3, job, "Awaiting more data in indexMetadata...");
    return 1;
  }
  return 0;
}
