// FsRestoreRestart: the restart file of a restartable restore.
//
// One small file per job records how far the restore got: the number of the file being restored
// and its name, rewritten in place at most once per mebibyte restored. A later run of the same
// job reads the number back and skips what was restored already. The record is 1040 bytes at
// offset 0, host byte order (docs/restart.md):
//
//   0     8     file number (unsigned 64-bit)
//   8     1024  file name, NUL-padded; a name of 1024 bytes or more has no terminating NUL
//   1032  8     reserved, zero in a record written by a new object
//
// A file that is neither empty nor exactly one record, or whose name field has bytes after its
// padding began, is damaged: it is refused with an error line (the restore then starts from the
// first file, never skipping on a guess), and the first write replaces it.
//
// Threads: the session's process thread makes and initialises the object and reads the number;
// the host calls updateRestartInfo and getRestartFileName from a thread of its choice; the session
// flushes it on a full destination. No lock.
#ifndef KY_CLRESTORE_FSRESTORERESTART_H
#define KY_CLRESTORE_FSRESTORERESTART_H

#include <cstddef>
#include <string>

class EvEvent;

// What the restart file reads of the session's statistics (FsRestoreStatistics implements it):
// the bytes restored so far and the number of the current file.
class FsRestoreRestartCounters {
 public:
  FsRestoreRestartCounters() = default;
  virtual ~FsRestoreRestartCounters() = default;
  FsRestoreRestartCounters(const FsRestoreRestartCounters&) = delete;
  FsRestoreRestartCounters& operator=(const FsRestoreRestartCounters&) = delete;
  virtual unsigned long long getNumBytes() const = 0;
  virtual unsigned long long getCurrFileNum() const = 0;
};

class FsRestoreRestart {
 public:
  static constexpr size_t kRecordSize = 1040;
  static constexpr size_t kNameOffset = 8;
  static constexpr size_t kNameSize = 1024;
  static constexpr size_t kReservedOffset = 1032;
  // Bytes restored since the last write that do not yet cause a new write.
  static constexpr unsigned long long kWriteInterval = 0xFFFFF;

  FsRestoreRestart();
  // Closes the file ("Error [%d] when closing restart file." when that fails).
  ~FsRestoreRestart();
  FsRestoreRestart(const FsRestoreRestart&) = delete;
  FsRestoreRestart& operator=(const FsRestoreRestart&) = delete;

  // Opens (creating when missing, mode 0600, never truncating) <agent dir>/RestoreRestart/
  // <domainNumber>/<jobId>/RestartInfo. 1 on success, 0 on failure (logged).
  int init(unsigned long long domainNumber, long long jobId, FsRestoreRestartCounters* statistics);
  // Records the statistics' current file number and `name` when more than kWriteInterval bytes
  // were restored since the last write; 1 when nothing needed writing or the write succeeded.
  int updateRestartInfo(const char* name);
  // Writes the current file number and the name of the last update now, whatever was restored
  // since the last write, and syncs the file (a full destination ends the process next). 1 on
  // success, 0 on failure or when the object was never initialised.
  int flush();
  // 1 when the record was read from the file (or is already known), 0 when it cannot be read
  // now (a short or failed read: tried again on the next call) or the file is damaged.
  int readContents();
  // The recorded file number, 0 when the record cannot be read.
  unsigned long long getRestartFileNum();
  // The recorded name, NUL-terminated and never longer than its 1024-byte field; null when the
  // record cannot be read. Valid until the next call on this object.
  const char* getRestartFileName();

  // The restart file's path once init found it ("" before).
  const std::string& getPath() const { return m_path; }
  // Why the last init failed (the call, the path and the system's message), "" after a success.
  const std::string& getFailure() const { return m_failure; }

 private:
  // Seeks to 0 and writes the record; on success remembers the byte count.
  int writeRecord();
  void setRecordName(const char* name);
  // Whether the record just read is a record this format can hold.
  bool recordIsSound() const;

  FsRestoreRestartCounters* m_statistics;  // not owned
  int m_fd;                                // the open restart file, -1 until init opens it
  unsigned char m_record[kRecordSize];     // the record, as in the file
  unsigned long long m_bytesAtLastWrite;   // byte total when the record was last written
  EvEvent* m_event;                        // owned: writer of the debug lines
  unsigned int m_readNeeded;               // 1 until the record was read successfully

  std::string m_path;              // the restart file
  std::string m_lastName;          // name of the last update, for flush
  std::string m_failure;           // why init failed, for the session's message
  bool m_damaged;                  // the file held no sound record: never trusted
  char m_nameCopy[kNameSize + 1];  // the name field, terminated, for getRestartFileName
};

#endif  // KY_CLRESTORE_FSRESTORERESTART_H
