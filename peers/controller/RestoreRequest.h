// A restore request as the restore controller runs it against one session.
//
// A request names an archive folder written by kybackup, the source paths (volumes for a
// volume-image restore, files or folders otherwise), where each goes, and the options. The
// controller turns it into the job file of the job and into the control-message sequence:
//
//   init data -> (wait for the session's reply) -> set parameters -> destination paths ->
//   source paths -> per archive file: open archive, seek arrays, close archive -> restore end
//
// Destination paths go before the source paths because the session builds its objects factory
// at the last source path and the factory reads the destinations then. The seek arrays hold the
// offsets of the catalogue's items that the request selects, in catalogue order (read from the
// catalogue as they are sent: the plan keeps totals only), cut into
// arrays of at most `seekBatch` entries, in the form the request chooses: the older form (offsets
// only), or version 10, whose entries also carry the catalogue's path, modification time and
// size, so that the session's seek decision can leave out items already at their destination. Every
// message the session sends back is recorded by the peer end; the run ends with the job's outcome:
// the session's restore end (success), its failure reply, or the end of the connection.
//
// Threads: run() on one thread; stop() from any other thread while run() or the session works.
#ifndef KY_PEERS_CONTROLLER_RESTOREREQUEST_H
#define KY_PEERS_CONTROLLER_RESTOREREQUEST_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Catalogue.h"
#include "KyPeerEnd.h"

// One source of a request and where it goes ("" : the session's destination directory for a
// file restore, the source volume itself for a volume restore).
struct KyRestoreSource {
  std::string path;         // as the item headers name it (a volume name or an item path)
  std::string destination;  // device, mount point or folder; "" for the default
};

// The form of the seek arrays a request sends.
enum class KySeekForm {
  Older,      // FSR_MSG_SEEK_TO_OFFSET: offsets only, every item is sent
  Version10,  // FSR_MSG_SEEK_TO_OFFSET_10: path, modification time, size and flags per item
};

// Version-10 entry flags the controller sets from the catalogue.
constexpr uint64_t kKySeekFlagDirectory = 0x4;  // a folder
constexpr uint64_t kKySeekFlagHardLink = 0x8;   // a non-folder with more than one link
constexpr uint64_t kKySeekFlagDelete = 0x200;   // a sync restore's delete, not an item

// An item a sync restore deletes at its destination: one the backup no longer holds.
struct KyRestoreDelete {
  std::string path;     // as the backup named it (the destination is computed as for an item)
  bool folder = false;  // a folder (only an empty one is deleted)
};

struct KyRestoreRequest {
  std::string archiveDir;                // folder with catalogue.tsv and <id>.kyarc files
  std::vector<KyRestoreSource> sources;  // empty for a volume restore: every volume of the folder
  bool volume = false;                   // a volume-image restore
  std::string destination;               // destination directory of a file restore ("" in place)
  // Restore options word; 0x20 (indexed results) by default. 0x8 is added when a destination
  // directory is given.
  unsigned long long options = 0x20;
  long long jobId = 0;     // must be non-zero
  std::string clientName;  // source and destination machine
  std::string subclientName = "default";
  uint64_t appType = 29;        // a Unix file-system agent
  std::string reservedOptions;  // the init data's key=value string ("" for none)
  // Further job-file lines ("<id>", "<value>"), written after the controller's own.
  std::vector<std::pair<std::string, std::string>> jobOptions;
  // A sync restore's deletes, sent as version-10 entries flagged kKySeekFlagDelete in one array
  // of their own before the first archive file's items (needs version-10 seek arrays and at
  // least one archive file; the session replays them only in a sync restore).
  std::vector<KyRestoreDelete> deletes;
  std::size_t seekBatch = 1000;  // largest seek array
  // Version 10 needs the modification time of every selected item (plan() fails otherwise) and
  // a file restore.
  KySeekForm seekForm = KySeekForm::Older;
  // A stop instead of the rest of the seeks after this many seek arrays (-1 never); the
  // archive is still closed and the restore ended, as a controller does after a stop.
  long long stopAfterSeekArrays = -1;
  uint64_t copyId = 1;        // copy of the archive files
  uint64_t archiveGroup = 1;  // archive group of the archive files
};

// The items of one archive file that the request restores: totals only, the lines themselves
// are read from the catalogue again when they are needed (KyRestorePlan::forEachEntry).
struct KyRestoreArchivePlan {
  uint32_t archiveFileId = 0;  // <id>.kyarc
  uint64_t items = 0;          // catalogue lines selected
  uint64_t bytes = 0;          // data bytes of those items
  // The part of the catalogue file that holds them: the first selected line's first byte and
  // number, and the byte after the last one's line end.
  uint64_t firstByte = 0;
  std::size_t firstLine = 0;
  uint64_t endByte = 0;
};

// What the request will do, computed from the catalogue.
struct KyRestorePlan {
  std::string archiveDir;                // the request's archive folder
  bool volume = false;                   // a volume-image restore
  std::vector<KyRestoreSource> sources;  // the sources, volumes found in the catalogue filled in
  std::vector<KyRestoreArchivePlan> archives;  // archive files in id order
  uint64_t items = 0;                          // items selected
  uint64_t extents = 0;                        // volume extents among them
  uint64_t bytes = 0;                          // data bytes of the selected items
  bool everyItemTimed = true;  // every selected catalogue line has a modification time

  // Whether the plan's selection takes `entry`; `perSource` (one count per source), when given,
  // counts it for each source that takes it.
  bool selects(const kybackup::CatalogueEntry& entry,
               std::vector<uint64_t>* perSource = nullptr) const;
  // Hands the selected lines of `archive` (one of `archives`) to `each` in catalogue order, read
  // again from the catalogue. False when `each` refuses one, or with `error` set when the
  // catalogue cannot be read or no longer holds the lines the plan counted.
  bool forEachEntry(const KyRestoreArchivePlan& archive,
                    const std::function<bool(const kybackup::CatalogueEntry&)>& each,
                    std::string* error = nullptr) const;
  // The same for every archive file of the plan, in the order of `archives`.
  bool forEachEntry(const std::function<bool(const kybackup::CatalogueEntry&)>& each,
                    std::string* error = nullptr) const;
  // The item offsets of `archive`, in catalogue order (empty when the catalogue cannot be read).
  std::vector<uint64_t> offsetsOf(const KyRestoreArchivePlan& archive) const;
};

// The version-10 flags of an item from its catalogue line: folder, or hard link (a non-folder
// with more than one link).
uint64_t KySeekFlagsOf(const kybackup::CatalogueEntry& entry);

// How the request ended.
struct KyRestoreOutcome {
  bool initReplied = false;       // the session answered the init data
  bool initAccepted = false;      // ... with the success reply
  bool restoreEnd = false;        // the session sent its restore end (the job succeeded)
  bool failureReply = false;      // the session sent the failure reply after the init
  bool fatalError = false;        // the session reported a fatal restore error
  bool stopSent = false;          // the controller sent a stop
  bool connectionClosed = false;  // the session closed the connection
  bool timedOut = false;          // the deadline passed first
  std::string error;              // why the controller could not run the request
  bool cutShort = false;  // the controller stopped the job itself: the catalogue could not be
                          // read as planned (the cause in `error`)
  std::vector<KyRecordedMessage> replies;  // everything the session sent, in order

  bool succeeded() const { return restoreEnd && !failureReply && !fatalError && !cutShort; }
};

class KyRestoreRequestRunner {
 public:
  explicit KyRestoreRequestRunner(KyRestoreRequest request);

  // Reads the catalogue line by line and counts the items it selects (no line is kept). False
  // with `error` set when the folder or its catalogue cannot be read, a source has no items, or
  // the request is malformed. `eachSelected`, when given, sees each selected line as it is
  // counted, in catalogue order, so that a caller learns what it needs of them in this read.
  bool plan(std::string* error,
            const std::function<void(const kybackup::CatalogueEntry&)>& eachSelected = nullptr);
  const KyRestorePlan& getPlan() const { return m_plan; }
  const KyRestoreRequest& request() const { return m_request; }

  // Writes the job file where the session's option readers look for it (KyJobFile::pathFor).
  bool writeJobFile(std::string* error);

  // Sends the sequence on `peer` and waits for the outcome (at most `timeoutMs` after the last
  // message; 0 waits until the session ends or closes the connection). plan() must have
  // succeeded.
  KyRestoreOutcome run(KyControllerPeer& peer, int timeoutMs = 0);

  // Sends a stop now (any thread, while run() is going). False when no peer is running or the
  // send failed.
  bool stop();

 private:
  bool sendSequence(KyControllerPeer& peer, KyRestoreOutcome& outcome);
  bool sendArchive(KyControllerPeer& peer, const KyRestoreArchivePlan& archive);

  KyRestoreRequest m_request;                      // as given
  KyRestorePlan m_plan;                            // from plan()
  bool m_planned = false;                          // plan() succeeded
  std::atomic<KyControllerPeer*> m_peer{nullptr};  // the peer of the running request
  std::atomic<bool> m_stopSent{false};             // stop() sent a stop
  long long m_seekArraysSent = 0;                  // seek arrays sent so far
  bool m_deletesSent = false;                      // the deletes' array went
  std::string m_catalogueError;  // run(): why the catalogue could not be read as planned
};

// Extra settings the controller records in the job file for a request of this kind.
std::vector<std::pair<std::string, std::string>> KyRestoreJobFileLines(const KyRestoreRequest& r);

// Whether every item a file restore of `request` selects has its modification time, as
// version-10 seek arrays need; the selection is plan()'s, without the plan. Fed the catalogue's
// lines one by one (add()), it keeps nothing per line.
class KySelectedItemsTimed {
 public:
  explicit KySelectedItemsTimed(const KyRestoreRequest& request);
  void add(const kybackup::CatalogueEntry& entry);
  bool everyTimed() const { return m_everyTimed; }

 private:
  std::vector<std::string> m_sources;  // the request's sources without a trailing '/'
  bool m_everyTimed = true;            // no selected line so far lacks its time
};

// The same over `entries` (the catalogue of the request's folder).
bool KyEverySelectedItemTimed(const KyRestoreRequest& request,
                              const std::vector<kybackup::CatalogueEntry>& entries);

#endif  // KY_PEERS_CONTROLLER_RESTOREREQUEST_H
