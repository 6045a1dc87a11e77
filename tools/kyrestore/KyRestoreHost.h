// KyRestoreHost: the host process of a restore, as a library (the kyrestore program and the
// end-to-end tests run it).
//
// One run: make a private run folder with the settings of the run, start the storage server on
// the archive folder and the restore controller in threads of this process, build the session
// (the volume-image session for a volume restore), drive it through initialize,
// receiveRestoreMsgs and finalize on this thread, close the volumes, and report. While the
// restore runs a progress line (bytes written of the bytes to write, share, rate, time left;
// items or extents) is redrawn on a terminal, and a volume's close gets a line per step; at the
// end a summary, and for a failed job the job-failure reason and the pending cause, are printed.
// The run succeeds only when the job did: the session sent its restore end and the job was not
// reported failed; a file restore also needs every selected item restored, or found already
// restored and unchanged (a rerun into a destination that holds the items). A file restore that
// keeps restart information (options bit 0x1) records how far it got as its items' results are
// recorded (in the stream's order, up to the first that is not a success), so that a rerun of the
// same job (bit 0x2) after a kill or a crash brings back every item: those before the record are
// left out (found as the killed run left them, or taken as its own), the rest are asked for.
//
// Threads: run() on the caller's thread (the session's host thread); the controller and the
// progress printer get a thread each, the storage server its own; all are joined before run()
// returns. Only one run at a time per process: it points KY_SETTINGS at the run's settings for
// the duration of the run.
#ifndef KY_TOOLS_KYRESTORE_KYRESTOREHOST_H
#define KY_TOOLS_KYRESTORE_KYRESTOREHOST_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RestoreRequest.h"

class KyControllerPeer;
class KyStorageServer;

struct KyRestoreHostOptions {
  std::string archives;              // --archives DIR
  std::string dest;                  // --dest DEST: the destination device, mount point, or
                                     // (file mode) the folder items are restored below
  bool inPlace = false;              // --in-place: file mode without --dest, at the items' paths
  std::vector<std::string> sources;  // --source PATH, repeatable
  // Volume mode: --dest given once per --source, the n-th for the n-th (several volumes in one
  // job); empty: `dest` alone.
  std::vector<std::string> dests;
  bool volume = false;                // --volume
  bool multiStream = false;           // --multi-stream: one node of a multi-stream restore
  std::string workDir;                // --work DIR: run folder ("" : a new one under /var/tmp)
  std::string settings;               // --settings FILE: base settings ("" : $KY_SETTINGS)
  long long jobId = 0;                // --job-id N ("0" : chosen from the clock)
  int progress = -1;                  // --progress / --no-progress; -1: on a terminal only
  unsigned long long options = 0x20;  // --options N: the restore options word
  uint64_t appType = 29;              // --app-type N: the job's application type
  std::string reserved;               // --reserved TEXT: the init data's key=value string
  // --job-option ID=VALUE and --task-option CATEGORY.NUMBER=VALUE: job-file lines ("<key>",
  // "<value>") in the order given, written after the controller's own.
  std::vector<std::pair<std::string, std::string>> jobOptions;
  // --raw-device-as-file: a database restore writes a device item's data into a regular file
  // at its place, where the destination holds no device (over a device only with option 0x4).
  bool rawDeviceAsFile = false;
  bool sync = false;                     // --sync: a sync restore (job option 0x1686915F)
  std::vector<KyRestoreDelete> deletes;  // --delete PATH, --deletes FILE: a sync restore's deletes
};

struct KyRestoreHostResult {
  int exitStatus = 2;             // 0 job succeeded, 1 job failed, 2 could not run, 3 full
                                  // destination
  bool jobSucceeded = false;      // the job succeeded
  bool stopped = false;           // requestStop() stopped the job (it then did not succeed)
  std::string error;              // why the run could not start ("" when it ran)
  long long jobId = 0;            // the job's id
  int jobStatus = -1;             // the status reported with complete (1, 2, 3), -1 none
  std::string failureReason;      // the session's job-failure reason
  bool destinationFull = false;   // a full destination ended the job
  std::string destinationFullAt;  // the item being written then ("" when none)
  unsigned int pendingCause = 0;  // the last pending cause set on the job, 0 none
  std::string pendingCauseText;   // its catalogue text with its arguments
  uint64_t bytes = 0;             // bytes written through the session (volume or files)
  uint64_t extents = 0;           // extents (items) ended
  uint64_t items = 0;             // file mode: items ended with an object
  uint64_t itemsPlanned = 0;      // file mode: items the request selected
  uint64_t bytesPlanned = 0;      // file mode: data bytes of those items
  // The bytes the restore will write, which progress counts against: file mode the data of the
  // selected items, holes left out and a file of several names once; volume mode the extents.
  // Found only for a run that draws progress (0 otherwise).
  uint64_t bytesToWrite = 0;
  uint64_t itemsRestored = 0;  // file mode: items this run restored
  uint64_t itemsFailed = 0;    // file mode: items the session counted failed
  uint64_t itemsSkipped = 0;   // file mode: items kept (not restored, not found unchanged)
  // File mode: items found already restored: skipped as not needed (0x17000040) while their
  // destination is a regular file with the catalogue's size and modification time. They are
  // recorded with a result of their own (0x170000C7) and do not fail the job.
  uint64_t itemsAlreadyRestored = 0;
  // File mode, sync restore: deletes carried out (not among the items restored).
  uint64_t itemsDeleted = 0;
  bool versionTenSeeks = false;  // file mode: the controller sent version-10 seek arrays
  std::string resultsFile;       // file mode: the job's results file ("" with options bit 0x100)
  // File mode: each item the session recorded as not restored (failed or kept), "<path>: <why>",
  // in the order recorded, taken from the session's results (not read back from the file).
  std::vector<std::string> failedItems;
  uint64_t extentsPlanned = 0;  // extents the request selected
  std::size_t volumes = 0;      // volumes the session opened
  double seconds = 0;           // wall time of the session's life
  std::string workDir;          // the run folder (settings, job results, log)
  std::string jobResultsDir;    // the job-results directory of the run
  KyRestoreOutcome outcome;     // what the controller saw
  // The progress the session reported to the controller: how many reports, and the counts of
  // the last one (items restored, skipped, failed, bytes), all 0 without a report.
  std::size_t progressReports = 0;
  uint64_t reportedSucceeded = 0;
  uint64_t reportedSkipped = 0;
  uint64_t reportedFailed = 0;
  uint64_t reportedBytes = 0;
  bool volumesBack = false;  // every volume came back (written whole, checked, mounted)
  std::vector<std::string> volumeFailures;  // "<destination>: <cause>" of each that did not
  std::vector<std::string> warnings;        // what the user should know of those that did
  // What the storage side could not read, said as what is wrong with the archive folder (a
  // missing archive file, a catalogue offset where no item starts, damage), one text each.
  std::vector<std::string> archiveProblems;
  // File mode with --source: "<folder>: <cause>" of each folder of the backup above a selected
  // item that could not get its backed-up owner, mode or time; any fails the job.
  std::vector<std::string> folderFailures;
  // "<file>: <cause>" of each record the run could not write whole (journals, log, results
  // file, controller replies); any fails the job.
  std::vector<std::string> unwritten;
};

class KyRestoreHost {
 public:
  explicit KyRestoreHost(KyRestoreHostOptions options);

  // Runs the restore. Progress and summary go to `out`, problems to `err` (either may be null).
  KyRestoreHostResult run(std::FILE* out, std::FILE* err);

  // Any thread (the program's signal thread). Asks for the job to be stopped as the controller
  // stops it: the session winds down through its stop, the volume is flushed, checked and
  // mounted back as after any failure, and run() reports the job as stopped. True once the
  // controller has sent the stop; false while it cannot yet (no request running), in which case
  // the stop is still recorded and a later call (or the request's start) sends it.
  bool requestStop();
  // Whether requestStop() was called.
  bool stopRequested() const { return m_stopRequested.load(); }
  // Fault for tests (any thread, a hook included): cuts the controller's link now, as a
  // controller that died. False when no request is running.
  bool cutControllerLink();

  // Test hooks: called once the storage server runs / once the request is planned, before the
  // session is made.
  std::function<void(KyStorageServer&)> onStorageStarted;
  std::function<void(KyRestoreRequest&)> onRequest;
  // Called on the controller's thread before it sends the request; the argument is the runner,
  // so a hook may start something that stops it later.
  std::function<void(KyRestoreRequestRunner&)> onControllerStart;
  // Called once the session is gone, before the storage server stops.
  std::function<void(KyStorageServer&)> onSessionEnded;
  // Whether the storage server's records of seek arrays carry their offsets (a test that reads
  // them turns it on; a restore of many items would hold one per item).
  bool recordSeekOffsets = false;
  // Called on the session's reader thread after each item's end (file mode: and its restart
  // information), with the item's name (volume mode: the volume) and the number of items
  // (extents) ended with an object so far.
  std::function<void(const std::string&, uint64_t)> onItemEnded;

 private:
  // Makes or checks the run folder, takes its lock (kept in m_runLock) and writes the run's
  // settings; false with result.error when the run cannot start.
  bool prepareRunFolder(KyRestoreHostResult& result);

  // What the phases of one run share (KyRestoreHost.cpp).
  struct RunState;
  // The phases of run(), in the order it calls them. Those that return bool return false when
  // the run cannot go on: the reason is said on the run's `err` and the result has exit
  // status 2, with whatever the phase had started (the storage server) stopped.
  bool checkOptions(RunState& state);     // the options make one restore
  bool openDestination(RunState& state);  // file mode: opens and locks the destination folder
  // Checks the archive folder, makes the run folder (prepareRunFolder) and points KY_SETTINGS
  // at its settings for the rest of the run.
  bool prepareRun(RunState& state);
  // The run's folders (job results, temporary, log) in its settings, checked private; the
  // log reopened there.
  bool applyRunSettings(RunState& state);
  bool startStorage(RunState& state);      // the storage server on the archive folder
  bool buildRequest(RunState& state);      // the request from the options, with its sources
  bool prepareVolumeJob(RunState& state);  // volume mode: the snapshot list of the job
  // File mode: what the catalogue says of the request (a volume's image, every item timed, the
  // sync map of the top folders).
  bool readCatalogue(RunState& state);
  bool planJob(RunState& state);            // the request planned, its job file written
  bool connectController(RunState& state);  // the two ends of the controller's link
  // The parent folders to set afterwards, the file system's presets and the session.
  void prepareSession(RunState& state);
  void startController(RunState& state);  // the controller's thread, running the request
  void startProgress(RunState& state);    // the progress thread, on a terminal
  // Drives the session through its life, closes the volumes, ends the progress thread.
  void runSession(RunState& state);
  // Takes the session's counts, ends its threads and the controller's, sets the parent
  // folders, stops the storage server.
  void endSession(RunState& state);
  void checkRecords(RunState& state);        // which of the run's records are not whole
  void collectItemResults(RunState& state);  // the reported progress and the items not restored
  void decideOutcome(RunState& state);       // the job's verdict, its reason and exit status

  KyRestoreHostOptions m_options;              // as given
  std::atomic<bool> m_stopRequested{false};    // requestStop() was called
  std::mutex m_runnerLock;                     // guards m_runner against its end
  KyRestoreRequestRunner* m_runner = nullptr;  // the request being run, null outside run()
  // The controller's end of the link while a request runs (null outside); guarded by
  // m_runnerLock.
  KyControllerPeer* m_controller = nullptr;
  // Held while run() runs (flock, released by the kernel however the process ends): the run
  // folder's lock file, and the destination folder of a file restore; -1 when not held.
  int m_runLock = -1;
  int m_destLock = -1;
};

// A job id that no other run gets: the clock's seconds and this process's id (two runs alive at
// once never share a process id, and a process id comes back only long after a second).
long long KyRestoreNewJobId();

// The program: parses argv, runs, prints. The exit status of kyrestore.
int KyRestoreMain(int argc, char** argv);

#endif  // KY_TOOLS_KYRESTORE_KYRESTOREHOST_H
