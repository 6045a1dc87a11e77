// In-memory records of the restore-control messages.
//
// Each record is a fixed layout of 8-byte words (word N at byte 8 x N) of 64-bit numbers and
// `char*` texts; a few hold 32-bit values at fixed bytes. These layouts are what the session's
// handlers read and what the messaging layer (CKyNetwork) decodes into and encodes from; the wire
// form is XDR, field by field, in the order of the layout (docs/messaging.md).
//
// Ownership of texts and arrays: a record received through CKyNetwork points into storage that
// the messaging layer owns until FreeReceivedMessage; a record the session builds owns what it
// says it owns. The records have no destructors and never free anything.
//
// Words described as "passed through" are neither read nor written by the library; they travel
// unchanged when a record is forwarded.
#ifndef KY_INCLUDE_FSRRECORDS_H
#define KY_INCLUDE_FSRRECORDS_H

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8 && sizeof(unsigned long) == 8, "records assume LP64");

// Init data, FSR_MSG_INIT_DATA: the job's identity. 176 bytes, 22 words.
struct FSRInitData {
  uint64_t ostrelNumber = 0;      // word 0
  uint64_t appNumber = 0;         // word 1: application (subclient) number
  uint64_t appType = 0;           // word 2: application type
  uint64_t copyPrecedence = 0;    // word 3
  uint64_t word4 = 0;             // word 4: copied by the session, not read
  uint64_t word5 = 0;             // word 5: passed through
  uint64_t word6 = 0;             // word 6: passed through
  uint64_t sequenceNumber = 0;    // word 7: also the first word of progress reports
  int64_t jobId = 0;              // word 8
  char* sourceMachine = nullptr;  // word 9
  char* destMachine = nullptr;    // word 10
  char* subclientName = nullptr;  // word 11
  uint64_t numFiles = 0;          // word 12: number of files to restore
  char* text13 = nullptr;         // word 13: kept by the session, not read
  char* text14 = nullptr;         // word 14: kept by the session, not read
  char* tag = nullptr;            // word 15: "for clrestore file extension" marks word 16
  char* fileExtension = nullptr;  // word 16
  uint64_t word17 = 0;            // words 17-20: passed through
  uint64_t word18 = 0;
  uint64_t word19 = 0;
  uint64_t word20 = 0;
  char* reserved = nullptr;  // word 21: reserved option string (key=value options)
};

// Init data version 2, FSR_MSG_INIT_DATA_VER2. 64 bytes, 8 words.
struct FSRInitDataVer2 {
  uint64_t srcClientId = 0;   // word 0
  uint64_t destClientId = 0;  // word 1
  uint64_t word2 = 0;         // word 2: passed through
  uint64_t word3 = 0;         // word 3: copied, not read
  uint64_t backupType = 0;    // word 4: 0, 1 or 2
  uint64_t restoreType = 0;   // word 5
  uint64_t snapRestore = 0;   // word 6: non-zero restores from a snapshot
  uint64_t word7 = 0;         // word 7: passed through
};

// Set parameters, FSR_MSG_SET_PARAMS. 32 bytes.
struct FSRSetParams {
  char* destination = nullptr;  // word 0: destination directory (meaningful with option 0x8)
  uint64_t numSrcPaths = 0;     // word 1: how many FSR_MSG_SRC_PATH messages follow
  uint64_t options = 0;         // word 2: the restore options word
  uint64_t spare = 0;           // word 3: nothing reads it
};

// Source path, FSR_MSG_SRC_PATH (also an entry of the source-path table). 24 bytes.
struct FSRSrcPath {
  uint64_t index = 0;       // word 0: the low 32 bits are the entry's signed index
  uint64_t stripLevel = 0;  // word 1: leading components the translation removes
  char* path = nullptr;     // word 2
};

// Destination path by id, FSR_MSG_DEST_PATH. 24 bytes.
struct FSRDestPath {
  uint64_t destId = 0;   // word 0
  uint64_t word1 = 0;    // word 1: nothing reads it
  char* path = nullptr;  // word 2
};

// Open archive, FSR_MSG_OPEN_ARCHIVE (received and forwarded). 88 bytes, 11 words.
struct FSROpenArchive {
  uint64_t word0 = 0;  // words 0-3: passed through
  uint64_t word1 = 0;
  uint64_t word2 = 0;
  uint64_t word3 = 0;
  uint64_t copyId = 0;  // word 4: written by the open before forwarding
  uint64_t word5 = 0;   // words 5-7: passed through
  uint64_t word6 = 0;
  uint64_t word7 = 0;
  uint64_t ostrelId = 0;       // word 8: the low 32 bits are used
  uint64_t archiveGroup = 0;   // word 9
  uint64_t archiveFileId = 0;  // word 10
};

// Pre-open archive, 0x1800007D. 32 bytes.
struct FSRPreOpenArchive {
  // 0 normal, 1 snapshot, 2 to 5 and 8 virtual-machine snapshot archive files.
  uint32_t archiveFileType = 0;     // bytes 0-3
  uint32_t pad = 0;                 // bytes 4-7
  char* reservedOptions = nullptr;  // word 1: set to the init data's reserved string in a copy
  uint64_t word2 = 0;               // words 2-3: passed to the archive reader unread
  uint64_t word3 = 0;
};

// Snapshot source path, 0x1800007F (received and forwarded). 80 bytes, 10 words.
struct FSRSnapSrcPath {
  uint64_t word0 = 0;      // word 0: passed through
  uint64_t forwarded = 0;  // word 1: set to 1 before the record is forwarded
  uint64_t word2 = 0;      // words 2-4: passed through
  uint64_t word3 = 0;
  uint64_t word4 = 0;
  char* path = nullptr;  // word 5: the source path, may be null
  uint64_t word6 = 0;    // words 6-9: passed through
  uint64_t word7 = 0;
  uint64_t word8 = 0;
  uint64_t word9 = 0;
};

// Snapshot source paths, 0x18000081 (received and forwarded). 32 bytes.
struct FSRSnapSrcPathArray {
  uint64_t word0 = 0;  // words 0-1: passed through
  uint64_t word1 = 0;
  uint32_t count = 0;               // bytes 16-19: number of paths carried
  uint32_t pad = 0;                 // bytes 20-23
  FSRSnapSrcPath* paths = nullptr;  // word 3: `count` contiguous entries
};

// Open chunk, FSR_MSG_OPEN_CHUNK: a 96-byte fixed part followed in memory by a variable part of
// `variableLength` bytes; the record's length is 96 plus that.
struct FSROpenChunk {
  uint64_t word0 = 0;  // words 0-3: passed through
  uint64_t word1 = 0;
  uint64_t word2 = 0;
  uint64_t word3 = 0;
  int64_t chunkId = 0;  // bytes 32-39
  uint64_t word5 = 0;   // words 5-9: passed through
  uint64_t word6 = 0;
  uint64_t word7 = 0;
  uint64_t word8 = 0;
  uint64_t word9 = 0;
  uint32_t variableLength = 0;  // bytes 80-83
  uint32_t pad = 0;             // bytes 84-87
  uint64_t word11 = 0;          // word 11: passed through

  static constexpr std::size_t kFixedSize = 96;  // bytes before the variable part
  // The variable part, which follows the fixed part in the same allocation.
  char* variablePart() { return reinterpret_cast<char*>(this) + kFixedSize; }
  const char* variablePart() const { return reinterpret_cast<const char*>(this) + kFixedSize; }
};

// Archive-file identity. 40 bytes, 5 words.
struct FSRArchiveFileId {
  uint64_t id1 = 0;        // first identifier word (0 in a read-error report)
  uint64_t id2 = 0;        // second identifier word (0 in a read-error report)
  uint64_t id3 = 0;        // third identifier word
  uint64_t id4 = 0;        // fourth identifier word
  uint64_t archiveId = 0;  // archive id
};

// Archive files ending in a chunk, FSR_MSG_ARCHFILES_ENDING_IN_CHUNK; not read by the session.
struct FSRArchFileIdArray {
  uint32_t count = 0;                   // bytes 0-3: number of entries
  uint32_t pad = 0;                     // bytes 4-7
  FSRArchiveFileId* entries = nullptr;  // word 1: `count` contiguous entries
};

// Archive id, FSR_MSG_ARCHIVE_ID; not read by the session. 32 bytes.
struct FSRArchiveId {
  uint64_t word0 = 0;  // words 0-3: passed through
  uint64_t word1 = 0;
  uint64_t word2 = 0;
  uint64_t word3 = 0;
};

// Seek request, one entry of the older form. 40 bytes.
struct FSRSeekArchive {
  uint64_t offset = 0;       // word 0: archive offset of the item
  uint64_t passThrough = 0;  // word 1: only logged
  uint64_t version = 0;      // word 2: version of the item
  char* linkName = nullptr;  // word 3: a text, may be null (the link name in converted entries)
  uint64_t flags = 0;        // word 4: 0x100 SEEK_ARCHIVE_PRE_HDR_HOLD
};

// Flag of FSRSeekArchive::flags: the next entry has the same offset.
constexpr uint64_t SEEK_ARCHIVE_PRE_HDR_HOLD = 0x100;

// Seek array, FSR_MSG_SEEK_TO_OFFSET (received and forwarded). 16 bytes.
struct FSRSeekArchiveArray {
  uint32_t count = 0;                 // bytes 0-3: number of entries
  uint32_t pad = 0;                   // bytes 4-7
  FSRSeekArchive* entries = nullptr;  // word 1: `count` contiguous entries
};

// NAS seek array, FSR_MSG_NAS_SEEK_TO_OFFSET; not read by the session. 16 bytes.
struct FSRNasSeekArchiveArray {
  uint32_t count = 0;                 // bytes 0-3
  uint32_t pad = 0;                   // bytes 4-7
  FSRSeekArchive* entries = nullptr;  // word 1
};

// Seek request of the version-10 form. 80 bytes.
struct FSRSeekArchive_10 {
  uint64_t offset = 0;  // words 0-4 as in FSRSeekArchive
  uint64_t passThrough = 0;
  uint64_t version = 0;
  char* linkName = nullptr;
  uint64_t flags = 0;    // 0x200 delete, 0x800 / 0x1000 extent items, 0x4, 0x8, 0x10
  char* path = nullptr;  // word 5: may be null, may begin with a backslash
  uint64_t mtime = 0;    // word 6: modification time, seconds
  uint64_t size = 0;     // word 7: size in bytes
  uint64_t word8 = 0;    // words 8-9: not read
  uint64_t word9 = 0;
};

// Seek request of the version-10 V2 form: the version-10 entry and three more words. 104 bytes.
struct FSRSeekArchive_10_V2 {
  uint64_t offset = 0;  // words 0-9 as in FSRSeekArchive_10
  uint64_t passThrough = 0;
  uint64_t version = 0;
  char* linkName = nullptr;
  uint64_t flags = 0;
  char* path = nullptr;
  uint64_t mtime = 0;
  uint64_t size = 0;
  uint64_t word8 = 0;
  uint64_t word9 = 0;
  uint64_t ctime = 0;   // word 10: change time, seconds, 0 when absent
  uint64_t word11 = 0;  // words 11-12: only logged
  uint64_t word12 = 0;
};

// Seek array, version 10, FSR_MSG_SEEK_TO_OFFSET_10. 16 bytes.
struct FSRSeekArchiveArray_10 {
  uint32_t count = 0;                    // bytes 0-3
  uint32_t pad = 0;                      // bytes 4-7
  FSRSeekArchive_10* entries = nullptr;  // word 1
};

// Seek array, version 10 V2, FSR_MSG_SEEK_TO_OFFSET_10_V2. 16 bytes.
struct FSRSeekArchiveArray_10_V2 {
  uint32_t count = 0;                       // bytes 0-3
  uint32_t pad = 0;                         // bytes 4-7
  FSRSeekArchive_10_V2* entries = nullptr;  // word 1
};

// Seek marker, FSR_MSG_SEEK_MARKER (sent to the storage side). 48 bytes.
struct FSRProbeRstHead {
  int64_t numMsgs = 0;  // word 0: seek arrays sent so far
  uint64_t flags = 0;   // word 1: 1 in a marker
  uint64_t word2 = 0;   // words 2-5: 0
  uint64_t word3 = 0;
  uint64_t word4 = 0;
  uint64_t word5 = 0;
};

// Read-error report, FSR_MSG_ERROR_REPORT to the controller and its reply
// FSR_MSG_ERROR_REPORT_7_0. 80 bytes.
struct FSRErrorReport {
  uint64_t nodeNumLow = 0;         // bytes 0-7
  uint64_t secondWord = 0;         // bytes 8-15: second report word
  FSRArchiveFileId archiveFileId;  // bytes 16-55: the archive file that could not be read
  uint64_t offset = 0;             // bytes 56-63: archive offset of the failed read
  char* path = nullptr;            // bytes 64-71: null in the report; the item in the reply
  uint64_t nodeNumHigh = 0;        // bytes 72-79
};

// The current item, FSR_MSG_RESTORE_ITEM. 56 bytes.
struct FSRRestoreItem {
  uint64_t isDirectory = 0;  // word 0: the item's mode AND 0x4000
  char* name = nullptr;      // word 1: at most 1023 characters
  uint64_t mtime = 0;        // word 2: modification time from the header
  uint64_t size = 0;         // word 3: size from the header
  uint64_t word4 = 0;        // word 4: always 1
  uint64_t errorCode = 0;    // word 5: the factory's error code when filled
  uint64_t word6 = 0;        // word 6: always 0
};

// Progress, FSR_MSG_PROGRESS_REPORT. 80 bytes.
struct FSRProgressReport_5_9 {
  uint64_t sequenceNumber = 0;    // bytes 0-7 (resource consumer id in a distributed restore)
  uint64_t jobId = 0;             // bytes 8-15
  char* subclientName = nullptr;  // bytes 16-23
  uint64_t filesToRestore = 0;    // bytes 24-31: only in the first report
  uint64_t filesSucceeded = 0;    // bytes 32-39
  uint64_t filesSkipped = 0;      // bytes 40-47
  uint64_t filesFailed = 0;       // bytes 48-55
  uint64_t compressedBytes = 0;   // bytes 56-63
  uint64_t bytes = 0;             // bytes 64-71
  uint32_t finalFlag = 0;         // bytes 72-75: 1 in the last report
  uint32_t pad = 0;               // bytes 76-79
};

// Extended progress, FSR_MSG_PROGRESS_REPORT_11_14. 120 bytes.
struct FSRProgressReport_11_14 {
  FSRProgressReport_5_9 report5_9;  // bytes 0-79
  uint64_t objectsProcessed = 0;    // bytes 80-87
  uint64_t filesToRestore = 0;      // bytes 88-95 (statistics)
  uint64_t spare1 = 0;              // bytes 96-119: always 0
  uint64_t spare2 = 0;
  uint64_t spare3 = 0;
};

// Metadata folder request FSR_GET_META_DATA_FOLDER and its reply. 24 bytes.
struct FSRMetaDataFolder {
  uint64_t word0 = 0;      // echoed in the reply
  uint64_t word1 = 0;      // echoed in the reply
  char* folder = nullptr;  // the folder text
};

// Virtual-server restore information, FSR_MSG_RESTORE_VSRESTOREINFO2; not read. 32 bytes.
struct FSRVirtualServerRestoreInfo {
  uint64_t word0 = 0;  // words 0-3: passed through
  uint64_t word1 = 0;
  uint64_t word2 = 0;
  uint64_t word3 = 0;
};

// Virtual-server restore end, FSR_MSG_RESTORE_VSRESTORE_END; not read. 16 bytes.
struct FSRVirtualServerRestoreEnd {
  uint64_t word0 = 0;  // words 0-1: passed through
  uint64_t word1 = 0;
};

// The layouts are part of the protocol: check every size and every offset the handlers use.
#define KY_RECORD_AT(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field)
static_assert(sizeof(FSRInitData) == 176, "FSRInitData");
KY_RECORD_AT(FSRInitData, jobId, 64);
KY_RECORD_AT(FSRInitData, numFiles, 96);
KY_RECORD_AT(FSRInitData, reserved, 168);
static_assert(sizeof(FSRInitDataVer2) == 64, "FSRInitDataVer2");
static_assert(sizeof(FSRSetParams) == 32, "FSRSetParams");
static_assert(sizeof(FSRSrcPath) == 24, "FSRSrcPath");
static_assert(sizeof(FSRDestPath) == 24, "FSRDestPath");
static_assert(sizeof(FSROpenArchive) == 88, "FSROpenArchive");
KY_RECORD_AT(FSROpenArchive, copyId, 32);
KY_RECORD_AT(FSROpenArchive, archiveFileId, 80);
static_assert(sizeof(FSRPreOpenArchive) == 32, "FSRPreOpenArchive");
KY_RECORD_AT(FSRPreOpenArchive, reservedOptions, 8);
static_assert(sizeof(FSRSnapSrcPath) == 80, "FSRSnapSrcPath");
KY_RECORD_AT(FSRSnapSrcPath, path, 40);
static_assert(sizeof(FSRSnapSrcPathArray) == 32, "FSRSnapSrcPathArray");
KY_RECORD_AT(FSRSnapSrcPathArray, count, 16);
static_assert(sizeof(FSROpenChunk) == FSROpenChunk::kFixedSize, "FSROpenChunk");
KY_RECORD_AT(FSROpenChunk, chunkId, 32);
KY_RECORD_AT(FSROpenChunk, variableLength, 80);
static_assert(sizeof(FSRArchiveFileId) == 40, "FSRArchiveFileId");
static_assert(sizeof(FSRArchFileIdArray) == 16, "FSRArchFileIdArray");
static_assert(sizeof(FSRArchiveId) == 32, "FSRArchiveId");
static_assert(sizeof(FSRSeekArchive) == 40, "FSRSeekArchive");
static_assert(sizeof(FSRSeekArchiveArray) == 16, "FSRSeekArchiveArray");
KY_RECORD_AT(FSRSeekArchiveArray, entries, 8);
static_assert(sizeof(FSRNasSeekArchiveArray) == 16, "FSRNasSeekArchiveArray");
static_assert(sizeof(FSRSeekArchive_10) == 80, "FSRSeekArchive_10");
static_assert(sizeof(FSRSeekArchive_10_V2) == 104, "FSRSeekArchive_10_V2");
KY_RECORD_AT(FSRSeekArchive_10_V2, ctime, 80);
static_assert(sizeof(FSRSeekArchiveArray_10) == 16, "FSRSeekArchiveArray_10");
static_assert(sizeof(FSRSeekArchiveArray_10_V2) == 16, "FSRSeekArchiveArray_10_V2");
static_assert(sizeof(FSRProbeRstHead) == 48, "FSRProbeRstHead");
static_assert(sizeof(FSRErrorReport) == 80, "FSRErrorReport");
KY_RECORD_AT(FSRErrorReport, archiveFileId, 16);
KY_RECORD_AT(FSRErrorReport, offset, 56);
KY_RECORD_AT(FSRErrorReport, path, 64);
KY_RECORD_AT(FSRErrorReport, nodeNumHigh, 72);
static_assert(sizeof(FSRRestoreItem) == 56, "FSRRestoreItem");
static_assert(sizeof(FSRProgressReport_5_9) == 80, "FSRProgressReport_5_9");
KY_RECORD_AT(FSRProgressReport_5_9, finalFlag, 72);
static_assert(sizeof(FSRProgressReport_11_14) == 120, "FSRProgressReport_11_14");
KY_RECORD_AT(FSRProgressReport_11_14, objectsProcessed, 80);
static_assert(sizeof(FSRMetaDataFolder) == 24, "FSRMetaDataFolder");
static_assert(sizeof(FSRVirtualServerRestoreInfo) == 32, "FSRVirtualServerRestoreInfo");
static_assert(sizeof(FSRVirtualServerRestoreEnd) == 16, "FSRVirtualServerRestoreEnd");
#undef KY_RECORD_AT

#endif  // KY_INCLUDE_FSRRECORDS_H
