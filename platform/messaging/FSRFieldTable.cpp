/*
 * Describes in data how the body of each control message is laid out, so that one generic encoder
 * and decoder can serve all record types. A record spec lists the fields of a C++ struct by name,
 * kind and byte offset; a message row ties a message type to its body kind and, for records, to a
 * spec. The first lookup builds the specs, then the rows that point into them, sorts the rows by
 * type and keeps both for the rest of the program. Later lookups only read this data, so they take
 * no lock.
 */
#include "messaging/FSRFieldTable.h"

#include <algorithm>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"

namespace {

using K = FSRFieldKind;

// One scalar or text field of record R.
#define KY_FIELD(R, f, kind) \
  FSRFieldSpec { #f, kind, offsetof(R, f) }
// A field of the record R::m embedded in R (the report inside the extended report, the archive
// file id inside the error report).
#define KY_SUBFIELD(R, m, M, f, kind) \
  FSRFieldSpec { #m "." #f, kind, offsetof(R, m) + offsetof(M, f) }
// An array of E records at R::f with its count in R::count.
#define KY_ARRAY(R, f, count, E) \
  FSRFieldSpec { #f, K::Array, offsetof(R, f), 0, offsetof(R, count), &(E) }

// Every record spec, built on first use so that no static initialisation order matters.
struct Specs {
  // The order of the rows is the order of the fields in the message body, so both ends must agree
  // on it and a new field cannot simply be slotted in. The compiler checks through offsetof that a
  // member exists, but not that the kind written beside it suits the member's type. Unnamed
  // members carry their zero-based position: word4 is the fifth row and word17 the eighteenth.
  // jobId is signed here (I64), while the progress reports list theirs as U64.
  const FSRRecordSpec kInitData{
      "FSRInitData",
      sizeof(FSRInitData),
      {KY_FIELD(FSRInitData, ostrelNumber, K::U64),   KY_FIELD(FSRInitData, appNumber, K::U64),
       KY_FIELD(FSRInitData, appType, K::U64),        KY_FIELD(FSRInitData, copyPrecedence, K::U64),
       KY_FIELD(FSRInitData, word4, K::U64),          KY_FIELD(FSRInitData, word5, K::U64),
       KY_FIELD(FSRInitData, word6, K::U64),          KY_FIELD(FSRInitData, sequenceNumber, K::U64),
       KY_FIELD(FSRInitData, jobId, K::I64),          KY_FIELD(FSRInitData, sourceMachine, K::Text),
       KY_FIELD(FSRInitData, destMachine, K::Text),   KY_FIELD(FSRInitData, subclientName, K::Text),
       KY_FIELD(FSRInitData, numFiles, K::U64),       KY_FIELD(FSRInitData, text13, K::Text),
       KY_FIELD(FSRInitData, text14, K::Text),        KY_FIELD(FSRInitData, tag, K::Text),
       KY_FIELD(FSRInitData, fileExtension, K::Text), KY_FIELD(FSRInitData, word17, K::U64),
       KY_FIELD(FSRInitData, word18, K::U64),         KY_FIELD(FSRInitData, word19, K::U64),
       KY_FIELD(FSRInitData, word20, K::U64),         KY_FIELD(FSRInitData, reserved, K::Text)}};

  // A record of its own with its own message type, not a longer form of the record above: it
  // repeats none of those fields, so a change to one leaves the other's layout alone.
  const FSRRecordSpec kInitDataVer2{
      "FSRInitDataVer2",
      sizeof(FSRInitDataVer2),
      {KY_FIELD(FSRInitDataVer2, srcClientId, K::U64),
       KY_FIELD(FSRInitDataVer2, destClientId, K::U64), KY_FIELD(FSRInitDataVer2, word2, K::U64),
       KY_FIELD(FSRInitDataVer2, word3, K::U64), KY_FIELD(FSRInitDataVer2, backupType, K::U64),
       KY_FIELD(FSRInitDataVer2, restoreType, K::U64),
       KY_FIELD(FSRInitDataVer2, snapRestore, K::U64), KY_FIELD(FSRInitDataVer2, word7, K::U64)}};

  // numSrcPaths is an ordinary number here. No array hangs on it, since source paths have their
  // own record and message type; nothing in this table ties the two together.
  const FSRRecordSpec kSetParams{
      "FSRSetParams",
      sizeof(FSRSetParams),
      {KY_FIELD(FSRSetParams, destination, K::Text), KY_FIELD(FSRSetParams, numSrcPaths, K::U64),
       KY_FIELD(FSRSetParams, options, K::U64), KY_FIELD(FSRSetParams, spare, K::U64)}};

  const FSRRecordSpec kSrcPath{
      "FSRSrcPath",
      sizeof(FSRSrcPath),
      {KY_FIELD(FSRSrcPath, index, K::U64), KY_FIELD(FSRSrcPath, stripLevel, K::U64),
       KY_FIELD(FSRSrcPath, path, K::Text)}};

  const FSRRecordSpec kDestPath{
      "FSRDestPath",
      sizeof(FSRDestPath),
      {KY_FIELD(FSRDestPath, destId, K::U64), KY_FIELD(FSRDestPath, word1, K::U64),
       KY_FIELD(FSRDestPath, path, K::Text)}};

  // archiveFileId is a single number in this record, not the embedded five-field record of the
  // same name that the error report carries.
  const FSRRecordSpec kOpenArchive{
      "FSROpenArchive",
      sizeof(FSROpenArchive),
      {KY_FIELD(FSROpenArchive, word0, K::U64), KY_FIELD(FSROpenArchive, word1, K::U64),
       KY_FIELD(FSROpenArchive, word2, K::U64), KY_FIELD(FSROpenArchive, word3, K::U64),
       KY_FIELD(FSROpenArchive, copyId, K::U64), KY_FIELD(FSROpenArchive, word5, K::U64),
       KY_FIELD(FSROpenArchive, word6, K::U64), KY_FIELD(FSROpenArchive, word7, K::U64),
       KY_FIELD(FSROpenArchive, ostrelId, K::U64), KY_FIELD(FSROpenArchive, archiveGroup, K::U64),
       KY_FIELD(FSROpenArchive, archiveFileId, K::U64)}};

  // archiveFileType is the one U32 among U64 numbers. The kind has to follow the struct member, so
  // copying a neighbour's row for it would describe the wrong width.
  const FSRRecordSpec kPreOpenArchive{
      "FSRPreOpenArchive",
      sizeof(FSRPreOpenArchive),
      {KY_FIELD(FSRPreOpenArchive, archiveFileType, K::U32),
       KY_FIELD(FSRPreOpenArchive, reservedOptions, K::Text),
       KY_FIELD(FSRPreOpenArchive, word2, K::U64), KY_FIELD(FSRPreOpenArchive, word3, K::U64)}};

  // Serves twice: as the whole body of FSR_MSG_SNAP_SRC_PATH and as the element of the array
  // record below. A field added here changes the bodies of both messages.
  const FSRRecordSpec kSnapSrcPath{
      "FSRSnapSrcPath",
      sizeof(FSRSnapSrcPath),
      {KY_FIELD(FSRSnapSrcPath, word0, K::U64), KY_FIELD(FSRSnapSrcPath, forwarded, K::U64),
       KY_FIELD(FSRSnapSrcPath, word2, K::U64), KY_FIELD(FSRSnapSrcPath, word3, K::U64),
       KY_FIELD(FSRSnapSrcPath, word4, K::U64), KY_FIELD(FSRSnapSrcPath, path, K::Text),
       KY_FIELD(FSRSnapSrcPath, word6, K::U64), KY_FIELD(FSRSnapSrcPath, word7, K::U64),
       KY_FIELD(FSRSnapSrcPath, word8, K::U64), KY_FIELD(FSRSnapSrcPath, word9, K::U64)}};

  // The count gets no row of its own; the array row refers to it by its offset. Listing it as a
  // scalar too would describe the same member twice. The element spec is held as a pointer to the
  // sibling member kSnapSrcPath, which ties this spec to the Specs object it lives in.
  const FSRRecordSpec kSnapSrcPathArray{
      "FSRSnapSrcPathArray",
      sizeof(FSRSnapSrcPathArray),
      {KY_FIELD(FSRSnapSrcPathArray, word0, K::U64), KY_FIELD(FSRSnapSrcPathArray, word1, K::U64),
       KY_ARRAY(FSRSnapSrcPathArray, paths, count, kSnapSrcPath)}};

  // The last row is written out by hand because the variable part is no named member: it starts at
  // kFixedSize, directly behind the fixed part, and its length is read from variableLength. As
  // with array counts, that length member appears only as an offset. The numbering jumps from
  // word9 to word11, so from there on a name no longer gives the row's position.
  const FSRRecordSpec kOpenChunk{
      "FSROpenChunk",
      sizeof(FSROpenChunk),
      {KY_FIELD(FSROpenChunk, word0, K::U64), KY_FIELD(FSROpenChunk, word1, K::U64),
       KY_FIELD(FSROpenChunk, word2, K::U64), KY_FIELD(FSROpenChunk, word3, K::U64),
       KY_FIELD(FSROpenChunk, chunkId, K::I64), KY_FIELD(FSROpenChunk, word5, K::U64),
       KY_FIELD(FSROpenChunk, word6, K::U64), KY_FIELD(FSROpenChunk, word7, K::U64),
       KY_FIELD(FSROpenChunk, word8, K::U64), KY_FIELD(FSROpenChunk, word9, K::U64),
       KY_FIELD(FSROpenChunk, word11, K::U64),
       FSRFieldSpec{"variablePart", K::Bytes, FSROpenChunk::kFixedSize, 0,
                    offsetof(FSROpenChunk, variableLength)}}};

  // These five fields are the element of the array below and are also spelled out one by one in
  // kErrorReport. The array follows a change made here by itself, through its pointer; the error
  // report does not and must be edited along with it.
  const FSRRecordSpec kArchiveFileId{
      "FSRArchiveFileId",
      sizeof(FSRArchiveFileId),
      {KY_FIELD(FSRArchiveFileId, id1, K::U64), KY_FIELD(FSRArchiveFileId, id2, K::U64),
       KY_FIELD(FSRArchiveFileId, id3, K::U64), KY_FIELD(FSRArchiveFileId, id4, K::U64),
       KY_FIELD(FSRArchiveFileId, archiveId, K::U64)}};

  const FSRRecordSpec kArchFileIdArray{
      "FSRArchFileIdArray",
      sizeof(FSRArchFileIdArray),
      {KY_ARRAY(FSRArchFileIdArray, entries, count, kArchiveFileId)}};

  const FSRRecordSpec kArchiveId{
      "FSRArchiveId",
      sizeof(FSRArchiveId),
      {KY_FIELD(FSRArchiveId, word0, K::U64), KY_FIELD(FSRArchiveId, word1, K::U64),
       KY_FIELD(FSRArchiveId, word2, K::U64), KY_FIELD(FSRArchiveId, word3, K::U64)}};

  // Element of both kSeekArchiveArray and kNasSeekArchiveArray, so a change here alters the bodies
  // of FSR_MSG_SEEK_TO_OFFSET and FSR_MSG_NAS_SEEK_TO_OFFSET together.
  const FSRRecordSpec kSeekArchive{
      "FSRSeekArchive",
      sizeof(FSRSeekArchive),
      {KY_FIELD(FSRSeekArchive, offset, K::U64), KY_FIELD(FSRSeekArchive, passThrough, K::U64),
       KY_FIELD(FSRSeekArchive, version, K::U64), KY_FIELD(FSRSeekArchive, linkName, K::Text),
       KY_FIELD(FSRSeekArchive, flags, K::U64)}};

  const FSRRecordSpec kSeekArchiveArray{
      "FSRSeekArchiveArray",
      sizeof(FSRSeekArchiveArray),
      {KY_ARRAY(FSRSeekArchiveArray, entries, count, kSeekArchive)}};

  const FSRRecordSpec kNasSeekArchiveArray{
      "FSRNasSeekArchiveArray",
      sizeof(FSRNasSeekArchiveArray),
      {KY_ARRAY(FSRNasSeekArchiveArray, entries, count, kSeekArchive)}};

  // Opens with the five fields of kSeekArchive in the same order and adds five more. The rows are
  // repeated, not shared, because the offsets belong to a different struct.
  const FSRRecordSpec kSeekArchive10{
      "FSRSeekArchive_10",
      sizeof(FSRSeekArchive_10),
      {KY_FIELD(FSRSeekArchive_10, offset, K::U64),
       KY_FIELD(FSRSeekArchive_10, passThrough, K::U64),
       KY_FIELD(FSRSeekArchive_10, version, K::U64), KY_FIELD(FSRSeekArchive_10, linkName, K::Text),
       KY_FIELD(FSRSeekArchive_10, flags, K::U64), KY_FIELD(FSRSeekArchive_10, path, K::Text),
       KY_FIELD(FSRSeekArchive_10, mtime, K::U64), KY_FIELD(FSRSeekArchive_10, size, K::U64),
       KY_FIELD(FSRSeekArchive_10, word8, K::U64), KY_FIELD(FSRSeekArchive_10, word9, K::U64)}};

  const FSRRecordSpec kSeekArchiveArray10{
      "FSRSeekArchiveArray_10",
      sizeof(FSRSeekArchiveArray_10),
      {KY_ARRAY(FSRSeekArchiveArray_10, entries, count, kSeekArchive10)}};

  // The ten fields of kSeekArchive10 in the same order, then ctime, word11 and word12. It travels
  // under its own message type, so the shorter layout stays as it is for peers that use it.
  const FSRRecordSpec kSeekArchive10V2{
      "FSRSeekArchive_10_V2",
      sizeof(FSRSeekArchive_10_V2),
      {KY_FIELD(FSRSeekArchive_10_V2, offset, K::U64),
       KY_FIELD(FSRSeekArchive_10_V2, passThrough, K::U64),
       KY_FIELD(FSRSeekArchive_10_V2, version, K::U64),
       KY_FIELD(FSRSeekArchive_10_V2, linkName, K::Text),
       KY_FIELD(FSRSeekArchive_10_V2, flags, K::U64), KY_FIELD(FSRSeekArchive_10_V2, path, K::Text),
       KY_FIELD(FSRSeekArchive_10_V2, mtime, K::U64), KY_FIELD(FSRSeekArchive_10_V2, size, K::U64),
       KY_FIELD(FSRSeekArchive_10_V2, word8, K::U64), KY_FIELD(FSRSeekArchive_10_V2, word9, K::U64),
       KY_FIELD(FSRSeekArchive_10_V2, ctime, K::U64),
       KY_FIELD(FSRSeekArchive_10_V2, word11, K::U64),
       KY_FIELD(FSRSeekArchive_10_V2, word12, K::U64)}};

  const FSRRecordSpec kSeekArchiveArray10V2{
      "FSRSeekArchiveArray_10_V2",
      sizeof(FSRSeekArchiveArray_10_V2),
      {KY_ARRAY(FSRSeekArchiveArray_10_V2, entries, count, kSeekArchive10V2)}};

  // Body of FSR_MSG_SEEK_MARKER, although neither name hints at the other. numMsgs is signed,
  // unlike the fields after it.
  const FSRRecordSpec kProbeRstHead{
      "FSRProbeRstHead",
      sizeof(FSRProbeRstHead),
      {KY_FIELD(FSRProbeRstHead, numMsgs, K::I64), KY_FIELD(FSRProbeRstHead, flags, K::U64),
       KY_FIELD(FSRProbeRstHead, word2, K::U64), KY_FIELD(FSRProbeRstHead, word3, K::U64),
       KY_FIELD(FSRProbeRstHead, word4, K::U64), KY_FIELD(FSRProbeRstHead, word5, K::U64)}};

  // The embedded archive file id is flattened: each of its fields becomes a row of this record,
  // named like "archiveFileId.id1", whose offset is that of the embedded struct plus that of the
  // field within it. The two halves of the node number stand at opposite ends of the list,
  // nodeNumLow first and nodeNumHigh last. Two message types use this one spec, so they cannot
  // differ in layout.
  const FSRRecordSpec kErrorReport{
      "FSRErrorReport",
      sizeof(FSRErrorReport),
      {KY_FIELD(FSRErrorReport, nodeNumLow, K::U64), KY_FIELD(FSRErrorReport, secondWord, K::U64),
       KY_SUBFIELD(FSRErrorReport, archiveFileId, FSRArchiveFileId, id1, K::U64),
       KY_SUBFIELD(FSRErrorReport, archiveFileId, FSRArchiveFileId, id2, K::U64),
       KY_SUBFIELD(FSRErrorReport, archiveFileId, FSRArchiveFileId, id3, K::U64),
       KY_SUBFIELD(FSRErrorReport, archiveFileId, FSRArchiveFileId, id4, K::U64),
       KY_SUBFIELD(FSRErrorReport, archiveFileId, FSRArchiveFileId, archiveId, K::U64),
       KY_FIELD(FSRErrorReport, offset, K::U64), KY_FIELD(FSRErrorReport, path, K::Text),
       KY_FIELD(FSRErrorReport, nodeNumHigh, K::U64)}};

  const FSRRecordSpec kRestoreItem{
      "FSRRestoreItem",
      sizeof(FSRRestoreItem),
      {KY_FIELD(FSRRestoreItem, isDirectory, K::U64), KY_FIELD(FSRRestoreItem, name, K::Text),
       KY_FIELD(FSRRestoreItem, mtime, K::U64), KY_FIELD(FSRRestoreItem, size, K::U64),
       KY_FIELD(FSRRestoreItem, word4, K::U64), KY_FIELD(FSRRestoreItem, errorCode, K::U64),
       KY_FIELD(FSRRestoreItem, word6, K::U64)}};

// Field list shared by both progress reports. R is the name of another macro, called once per
// field, so the list is written once while each report supplies its own way to find the offset.
// For example, R(prefix, bytes, K::U64) becomes a plain field in the 5_9 report and
// "report5_9.bytes" in the 11_14 one. Adding a line here lengthens both message bodies.
#define KY_PROGRESS_FIELDS(R, prefix)                                                             \
  R(prefix, sequenceNumber, K::U64), R(prefix, jobId, K::U64), R(prefix, subclientName, K::Text), \
      R(prefix, filesToRestore, K::U64), R(prefix, filesSucceeded, K::U64),                       \
      R(prefix, filesSkipped, K::U64), R(prefix, filesFailed, K::U64),                            \
      R(prefix, compressedBytes, K::U64), R(prefix, bytes, K::U64), R(prefix, finalFlag, K::U32)
// The first parameter only swallows the prefix handed through the list; the callers pass a bare
// underscore for it.
#define KY_PROGRESS_5_9(unused, f, kind) KY_FIELD(FSRProgressReport_5_9, f, kind)
// Adds the offset of the embedded report5_9, so the same field is found inside the larger struct.
#define KY_PROGRESS_11_14(unused, f, kind) \
  KY_SUBFIELD(FSRProgressReport_11_14, report5_9, FSRProgressReport_5_9, f, kind)

  const FSRRecordSpec kProgress5_9{"FSRProgressReport_5_9",
                                   sizeof(FSRProgressReport_5_9),
                                   {KY_PROGRESS_FIELDS(KY_PROGRESS_5_9, _)}};

  // The ten shared fields come first, then five of its own, fifteen rows in all. filesToRestore
  // occurs twice on purpose of the layout: once as "report5_9.filesToRestore" and once as the
  // outer struct's own member, at different offsets.
  const FSRRecordSpec kProgress11_14{"FSRProgressReport_11_14",
                                     sizeof(FSRProgressReport_11_14),
                                     {KY_PROGRESS_FIELDS(KY_PROGRESS_11_14, _),
                                      KY_FIELD(FSRProgressReport_11_14, objectsProcessed, K::U64),
                                      KY_FIELD(FSRProgressReport_11_14, filesToRestore, K::U64),
                                      KY_FIELD(FSRProgressReport_11_14, spare1, K::U64),
                                      KY_FIELD(FSRProgressReport_11_14, spare2, K::U64),
                                      KY_FIELD(FSRProgressReport_11_14, spare3, K::U64)}};

  const FSRRecordSpec kMetaDataFolder{
      "FSRMetaDataFolder",
      sizeof(FSRMetaDataFolder),
      {KY_FIELD(FSRMetaDataFolder, word0, K::U64), KY_FIELD(FSRMetaDataFolder, word1, K::U64),
       KY_FIELD(FSRMetaDataFolder, folder, K::Text)}};

  const FSRRecordSpec kVSRestoreInfo{"FSRVirtualServerRestoreInfo",
                                     sizeof(FSRVirtualServerRestoreInfo),
                                     {KY_FIELD(FSRVirtualServerRestoreInfo, word0, K::U64),
                                      KY_FIELD(FSRVirtualServerRestoreInfo, word1, K::U64),
                                      KY_FIELD(FSRVirtualServerRestoreInfo, word2, K::U64),
                                      KY_FIELD(FSRVirtualServerRestoreInfo, word3, K::U64)}};

  const FSRRecordSpec kVSRestoreEnd{"FSRVirtualServerRestoreEnd",
                                    sizeof(FSRVirtualServerRestoreEnd),
                                    {KY_FIELD(FSRVirtualServerRestoreEnd, word0, K::U64),
                                     KY_FIELD(FSRVirtualServerRestoreEnd, word1, K::U64)}};

  // The distributed task id travels as a bare signed 32-bit int.
  const FSRRecordSpec kTaskId{"int32", sizeof(int32_t), {FSRFieldSpec{"taskId", K::I32, 0}}};
};

// Hands out a reference because the array specs point at sibling members of this very object; a
// copy of Specs would still point into the one it was copied from.
const Specs& specs() {
  // The language makes this initialisation run once even when several threads arrive together. The
  // object then stays at one address, which the spec pointers in the message table depend on.
  static const Specs s;
  return s;
}

// Builds the rows by value; all() keeps the result. In each row the body kind and the pointer go
// together: Record rows have a spec, None and Raw rows have nullptr. A new row must keep to that.
std::vector<FSRMessageSpec> buildTable() {
  using B = FSRBodyKind;
  const Specs& k = specs();
  // Rows may be added anywhere, since they are sorted below. Each type may appear only once: the
  // sort does not keep equal elements in order, so of two rows with the same type a lookup could
  // return either.
  std::vector<FSRMessageSpec> table = {
      {FSR_MSG_INIT_DATA, "FSR_MSG_INIT_DATA", B::Record, &k.kInitData},
      {FSR_MSG_OPEN_ARCHIVE, "FSR_MSG_OPEN_ARCHIVE", B::Record, &k.kOpenArchive},
      {FSR_MSG_CLOSE_ARCHIVE, "FSR_MSG_CLOSE_ARCHIVE", B::None, nullptr},
      {FSR_MSG_RESTORE_END, "FSR_MSG_RESTORE_END", B::None, nullptr},
      {FSR_MSG_SUCCESS, "FSR_MSG_SUCCESS", B::None, nullptr},
      {FSR_MSG_RESTART_INFO, "FSR_MSG_RESTART_INFO", B::None, nullptr},
      {FSR_MSG_FAILURE, "FSR_MSG_FAILURE", B::None, nullptr},
      {FSR_MSG_READ_ALL, "FSR_MSG_READ_ALL", B::None, nullptr},
      {FSR_MSG_SRC_PATH, "FSR_MSG_SRC_PATH", B::Record, &k.kSrcPath},
      {FSR_MSG_SET_PARAMS, "FSR_MSG_SET_PARAMS", B::Record, &k.kSetParams},
      {FSR_MSG_WAIT_ARCHIVE_CLOSED, "FSR_MSG_WAIT_ARCHIVE_CLOSED", B::None, nullptr},
      {FSR_MSG_RESTORE_ITEM, "FSR_MSG_RESTORE_ITEM", B::Record, &k.kRestoreItem},
      {FSR_MSG_REBOOT_NEEDED, "FSR_MSG_REBOOT_NEEDED", B::None, nullptr},
      {FSR_MSG_PIPELINE_HIGH_WATER, "FSR_MSG_PIPELINE_HIGH_WATER", B::None, nullptr},
      {FSR_MSG_PIPELINE_LOW_WATER, "FSR_MSG_PIPELINE_LOW_WATER", B::None, nullptr},
      {FSR_MSG_STOP, "FSR_MSG_STOP", B::None, nullptr},
      {FSR_MSG_DEST_PATH, "FSR_MSG_DEST_PATH", B::Record, &k.kDestPath},
      {FSR_MSG_KEEPALIVE, "FSR_MSG_KEEPALIVE", B::None, nullptr},
      {FSR_MSG_ARCHIVE_ID, "FSR_MSG_ARCHIVE_ID", B::Record, &k.kArchiveId},
      {FSR_MSG_OPEN_CHUNK, "FSR_MSG_OPEN_CHUNK", B::Record, &k.kOpenChunk},
      {FSR_MSG_PROGRESS_REPORT, "FSR_MSG_PROGRESS_REPORT", B::Record, &k.kProgress5_9},
      {FSR_MSG_ARCHFILES_ENDING_IN_CHUNK, "FSR_MSG_ARCHFILES_ENDING_IN_CHUNK", B::Record,
       &k.kArchFileIdArray},
      {FSR_MSG_ERROR_REPORT_7_0, "FSR_MSG_ERROR_REPORT_7_0", B::Record, &k.kErrorReport},
      {FSR_MSG_PROGRESS_REPORT_11_14, "FSR_MSG_PROGRESS_REPORT_11_14", B::Record,
       &k.kProgress11_14},
      {FSR_MSG_FATAL_RESTORE_ERROR, "FSR_MSG_FATAL_RESTORE_ERROR", B::None, nullptr},
      {FSR_GET_META_DATA_FOLDER, "FSR_GET_META_DATA_FOLDER", B::Record, &k.kMetaDataFolder},
      {FSR_GET_META_DATA_FOLDER_REPLY, "FSR_GET_META_DATA_FOLDER_REPLY", B::Record,
       &k.kMetaDataFolder},
      {FSR_JOB_START, "FSR_JOB_START", B::Raw, nullptr},
      {FSR_JOB_END, "FSR_JOB_END", B::Raw, nullptr},
      {FSR_MSG_PRE_OPEN_ARCHIVE, "FSR_MSG_PRE_OPEN_ARCHIVE", B::Record, &k.kPreOpenArchive},
      {FSR_MSG_SNAP_SRC_PATH, "FSR_MSG_SNAP_SRC_PATH", B::Record, &k.kSnapSrcPath},
      {FSR_MSG_SNAP_SRC_PATH_ARRAY, "FSR_MSG_SNAP_SRC_PATH_ARRAY", B::Record, &k.kSnapSrcPathArray},
      {FSR_MSG_RESTORE_VSRESTORE_END, "FSR_MSG_RESTORE_VSRESTORE_END", B::Record, &k.kVSRestoreEnd},
      {FSR_MSG_RESTORE_VSRESTOREINFO2, "FSR_MSG_RESTORE_VSRESTOREINFO2", B::Record,
       &k.kVSRestoreInfo},
      {FSR_MSG_NAS_SEEK_TO_OFFSET, "FSR_MSG_NAS_SEEK_TO_OFFSET", B::Record,
       &k.kNasSeekArchiveArray},
      {FSR_MSG_SEEK_TO_OFFSET, "FSR_MSG_SEEK_TO_OFFSET", B::Record, &k.kSeekArchiveArray},
      {FSR_MSG_ERROR_REPORT, "FSR_MSG_ERROR_REPORT", B::Record, &k.kErrorReport},
      {FSR_MSG_INIT_DATA_VER2, "FSR_MSG_INIT_DATA_VER2", B::Record, &k.kInitDataVer2},
      {FSR_MSG_SEEK_TO_OFFSET_10, "FSR_MSG_SEEK_TO_OFFSET_10", B::Record, &k.kSeekArchiveArray10},
      {FSR_MSG_START_VM_REPLICATION, "FSR_MSG_START_VM_REPLICATION", B::None, nullptr},
      {FSR_MSG_SEEK_MARKER, "FSR_MSG_SEEK_MARKER", B::Record, &k.kProbeRstHead},
      {FSR_MSG_DISTRIBUTED_TASKID, "FSR_MSG_DISTRIBUTED_TASKID", B::Record, &k.kTaskId},
      {FSR_MSG_SEEK_TO_OFFSET_10_V2, "FSR_MSG_SEEK_TO_OFFSET_10_V2", B::Record,
       &k.kSeekArchiveArray10V2},
  };
  // The binary search in find() needs ascending types; on an unsorted table it could miss types
  // that are there.
  std::sort(table.begin(), table.end(),
            [](const FSRMessageSpec& a, const FSRMessageSpec& b) { return a.type < b.type; });
  return table;
}

}  // namespace

// The table is const and never changes after this first call, so references and row pointers taken
// from it stay valid. It is also destroyed before the specs it points to, because those are
// completed first, inside buildTable().
const std::vector<FSRMessageSpec>& FSRFieldTable::all() {
  static const std::vector<FSRMessageSpec> table = buildTable();
  return table;
}

// Returns the row of the type, or nullptr when the table has none; callers must check. The row
// belongs to the table and is not to be freed.
const FSRMessageSpec* FSRFieldTable::find(unsigned long type) {
  const std::vector<FSRMessageSpec>& table = all();
  auto it = std::lower_bound(table.begin(), table.end(), type,
                             [](const FSRMessageSpec& s, unsigned long t) { return s.type < t; });
  // The search stops at the first row whose type is not below the wanted one, which need not be a
  // match. With types 3, 7 and 9, asking for 8 stops at 9 and gives nullptr; asking for 12 gives
  // end(), which is tested first because it must not be dereferenced.
  return it != table.end() && it->type == type ? &*it : nullptr;
}
