// StoreResults: the results store of one job. It owns the job's results directory
// "<job-results directory>/<Ostrel number>/<job id>" (the job-results directory of the local
// client, KYPI_Helvane) and its results file "restore.out" there, written either through the
// store (openFile, putLine, setRestoreStatusOnObject, closeFile) or, in raw mode, by the caller
// through the path that openRaw gives.
//
// Results: every opening, writing and closing operation answers 0 on success and non-zero on
// failure (the failure is logged with the call, the path and strerror). Any thread: the store
// serialises its own writes.
#ifndef KY_PLATFORM_ARCHIVE_STORERESULTS_H
#define KY_PLATFORM_ARCHIVE_STORERESULTS_H

#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/KyThreadAnnotations.h"

// Kinds of results file. Only the restore results are kept by this store.
enum ResultsFile { RESULTS_FILE_BACKUP = 1, RESULTS_FILE_RESTORE = 2 };

// Name of the results file in the job's results directory.
constexpr const char* STORE_RESULTS_FILE_NAME = "restore.out";

class StoreResults {
 public:
  // A store for the job. Nothing is created yet. `restore` and `name` are accepted and unused.
  StoreResults(unsigned int ostrelNumber, long long jobId, bool restore, const char* name);
  ~StoreResults();
  StoreResults(const StoreResults&) = delete;
  StoreResults& operator=(const StoreResults&) = delete;

  // The job's results directory without a trailing "/", created (mode 0700, parents 0755 as the
  // platform makes them) when missing; "" when it cannot be had.
  std::string getDirectory();

  // Opens the store's own results file. `create`: create it when missing (else it must exist);
  // `append`: keep what it holds (else it is emptied). Only RESULTS_FILE_RESTORE is accepted.
  int openFile(ResultsFile kind, bool create, bool append);
  // Gives in `path` the file that a raw-mode caller writes itself (the same results file); the
  // store does not open it. Non-zero when the directory cannot be had or the kind is not kept.
  int openRaw(ResultsFile kind, std::string& path);
  // Writes the line and a line feed; `flush` pushes it to the file at once. Non-zero when the
  // file is not open or the write fails. A line feed inside the line is written as "\n" so one
  // item stays one line.
  int putLine(const char* line, bool flush);
  // Writes "<line> <status>" as putLine does.
  int setRestoreStatusOnObject(const char* line, int status, bool flush);
  // Pushes every line written so far to the file, for a process that is about to end without
  // closing it. Non-zero when the file is not open or the flush failed.
  int flush();
  // Flushes and closes the file. Non-zero when it was not open or the close failed.
  int closeFile();

  // The path of the results file ("" when the directory cannot be had).
  std::string getFilePath();

 private:
  // Writes m_text and a line feed.
  int writeLocked(bool flush) REQUIRES(m_lock);

  KyAnnotatedMutex m_lock;                         // serialises file operations
  unsigned int m_ostrelNumber;                     // Ostrel number of the job
  long long m_jobId;                               // job id
  std::string m_directory GUARDED_BY(m_lock);      // the results directory once made
  std::FILE* m_file GUARDED_BY(m_lock) = nullptr;  // the open results file, or null
  std::string m_text GUARDED_BY(m_lock);           // the line being written
};

#endif  // KY_PLATFORM_ARCHIVE_STORERESULTS_H
