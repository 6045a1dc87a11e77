// Type ids of the restore-control messages (the FSR_MSG_* family, 0x180000nn).
//
// The session receives most of them from the restore controller, sends replies and reports to the
// controller, and forwards a subset to the storage side. Every id here has an entry in the
// messaging layer's field table (platform/messaging/FSRFieldTable.cpp), which says whether its
// body is a record, raw bytes or empty; an id missing from that table cannot be sent or received.
#ifndef KY_INCLUDE_FSRMESSAGETYPES_H
#define KY_INCLUDE_FSRMESSAGETYPES_H

// Message type ids travel as unsigned 64-bit values in the session (the host's `unsigned long`)
// and as 32-bit values in a frame; every id fits in 32 bits.
constexpr unsigned long FSR_MSG_INIT_DATA = 0x18000001;            // FSRInitData, first message
constexpr unsigned long FSR_MSG_OPEN_ARCHIVE = 0x18000002;         // FSROpenArchive
constexpr unsigned long FSR_MSG_CLOSE_ARCHIVE = 0x18000004;        // no body
constexpr unsigned long FSR_MSG_RESTORE_END = 0x18000005;          // no body
constexpr unsigned long FSR_MSG_SUCCESS = 0x18000006;              // no body: success reply, ack
constexpr unsigned long FSR_MSG_RESTART_INFO = 0x18000007;         // no body
constexpr unsigned long FSR_MSG_FAILURE = 0x18000008;              // no body: failure reply
constexpr unsigned long FSR_MSG_READ_ALL = 0x1800000C;             // no body
constexpr unsigned long FSR_MSG_SRC_PATH = 0x1800000D;             // FSRSrcPath
constexpr unsigned long FSR_MSG_SET_PARAMS = 0x1800000E;           // FSRSetParams
constexpr unsigned long FSR_MSG_WAIT_ARCHIVE_CLOSED = 0x1800000F;  // no body; also its reply
constexpr unsigned long FSR_MSG_RESTORE_ITEM = 0x18000013;         // FSRRestoreItem (current item)
constexpr unsigned long FSR_MSG_REBOOT_NEEDED = 0x18000014;        // no body
constexpr unsigned long FSR_MSG_PIPELINE_HIGH_WATER = 0x18000015;  // no body
constexpr unsigned long FSR_MSG_PIPELINE_LOW_WATER = 0x18000016;   // no body
constexpr unsigned long FSR_MSG_STOP = 0x18000017;                 // no body
constexpr unsigned long FSR_MSG_DEST_PATH = 0x18000022;            // FSRDestPath
constexpr unsigned long FSR_MSG_KEEPALIVE = 0x18000031;            // no body
constexpr unsigned long FSR_MSG_ARCHIVE_ID = 0x18000036;           // FSRArchiveId
constexpr unsigned long FSR_MSG_OPEN_CHUNK = 0x18000045;           // FSROpenChunk (+ variable part)
constexpr unsigned long FSR_MSG_PROGRESS_REPORT = 0x18000046;      // FSRProgressReport_5_9
constexpr unsigned long FSR_MSG_ARCHFILES_ENDING_IN_CHUNK = 0x1800004C;  // FSRArchFileIdArray
constexpr unsigned long FSR_MSG_ERROR_REPORT_7_0 = 0x1800004D;           // FSRErrorReport (reply)
constexpr unsigned long FSR_MSG_PROGRESS_REPORT_11_14 = 0x18000059;      // FSRProgressReport_11_14
// No body. Sent when the destination directory is not empty although overwriting is forbidden,
// and when the first pipeline read of a reader thread fails.
constexpr unsigned long FSR_MSG_FATAL_RESTORE_ERROR = 0x18000078;
constexpr unsigned long FSR_GET_META_DATA_FOLDER = 0x18000079;        // FSRMetaDataFolder
constexpr unsigned long FSR_GET_META_DATA_FOLDER_REPLY = 0x1800007A;  // FSRMetaDataFolder
constexpr unsigned long FSR_JOB_START = 0x1800007B;  // raw bytes (handler gets the buffer)
constexpr unsigned long FSR_JOB_END = 0x1800007C;    // raw bytes (handler gets the buffer)
constexpr unsigned long FSR_MSG_PRE_OPEN_ARCHIVE = 0x1800007D;        // FSRPreOpenArchive
constexpr unsigned long FSR_MSG_SNAP_SRC_PATH = 0x1800007F;           // FSRSnapSrcPath
constexpr unsigned long FSR_MSG_SNAP_SRC_PATH_ARRAY = 0x18000081;     // FSRSnapSrcPathArray
constexpr unsigned long FSR_MSG_RESTORE_VSRESTORE_END = 0x1800008B;   // FSRVirtualServerRestoreEnd
constexpr unsigned long FSR_MSG_RESTORE_VSRESTOREINFO2 = 0x1800008F;  // FSRVirtualServerRestoreInfo
constexpr unsigned long FSR_MSG_NAS_SEEK_TO_OFFSET = 0x18000094;      // FSRNasSeekArchiveArray
constexpr unsigned long FSR_MSG_SEEK_TO_OFFSET = 0x18000095;          // FSRSeekArchiveArray
constexpr unsigned long FSR_MSG_ERROR_REPORT = 0x18000096;            // FSRErrorReport
constexpr unsigned long FSR_MSG_INIT_DATA_VER2 = 0x18000098;          // FSRInitDataVer2
constexpr unsigned long FSR_MSG_SEEK_TO_OFFSET_10 = 0x18000099;       // FSRSeekArchiveArray_10
constexpr unsigned long FSR_MSG_START_VM_REPLICATION = 0x1800009E;    // no body
constexpr unsigned long FSR_MSG_SEEK_MARKER = 0x1800009F;             // FSRProbeRstHead
constexpr unsigned long FSR_MSG_DISTRIBUTED_TASKID = 0x180000A0;      // a signed 32-bit task id
constexpr unsigned long FSR_MSG_SEEK_TO_OFFSET_10_V2 = 0x180000A2;    // FSRSeekArchiveArray_10_V2

// Event message ids of the same family; these are never message types.
constexpr unsigned int FSR_EVT_UFSDUMP_FILE_RENAMED = 0x18000030;  // ufsdump file moved aside
constexpr unsigned int FSR_EVT_ARCHIVE_NOT_OPENED = 0x18000032;  // archive open failed, job goes on

#endif  // KY_INCLUDE_FSRMESSAGETYPES_H
