/*
 * Drives one restore against a session from the controller's side, reading the catalogue in
 * separate passes so that no item list is held. plan() counts the selected items and notes which
 * bytes of the catalogue hold each archive file's lines; run() later reads those parts again and
 * sends the seek entries as it goes. Both passes select through KyRestorePlan::selects(), so a
 * differing count on the second means the catalogue changed, and the job is stopped. run() needs
 * an earlier successful plan(); it sends through sendSequence() and sendArchive(), then watches
 * the peer's recorded frames for the outcome. m_stopSent links stop(), on another thread, to the
 * sending loops.
 */
#include "RestoreRequest.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "Catalogue.h"
#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestoreCodes.h"
#include "options/KyJobFile.h"

namespace {

constexpr const char* kConfigFileName = "BlockDeviceConfig.kyf";
// How long the controller waits for the session to answer the init data.
constexpr int kInitReplyWaitMs = 120000;
// The slice in which the outcome wait looks at the connection's end as well.
constexpr int kOutcomeSliceMs = 200;

// Compares the end of the path alone, so the file matches under whatever folder it lies. The size
// test comes first because `path.size() - n` would wrap for a shorter path.
bool isConfigItem(const std::string& path) {
  const std::string::size_type n = std::char_traits<char>::length(kConfigFileName);
  return path.size() >= n && path.compare(path.size() - n, n, kConfigFileName) == 0;
}

// "/a//" becomes "/a", while "/" stays as it is: the size test keeps the root from turning into an
// empty path.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The volume an extent item belongs to: its parent, or the item itself for a bare folder item.
std::string volumeOf(const kybackup::CatalogueEntry& entry) {
  std::string path = withoutTrailingSlash(entry.path);
  // Equality, not a mask: 0x4000 is the folder type with no permission bits set. A folder that
  // carries permissions goes on to the parent rule below.
  if (entry.mode == 0x4000) return path;
  const std::string::size_type slash = path.rfind('/');
  // "/vol/ext1" gives "/vol". A name directly under the root, such as "/vol", is its own volume,
  // as cutting it at the slash would leave nothing.
  if (slash == std::string::npos || slash == 0) return path;
  return path.substr(0, slash);
}

// Whether `path` is `source` or lies below it, by whole components.
bool isBelow(const std::string& path, const std::string& source) {
  // The root needs its own case: the component test below would look at path[1] for a slash and
  // refuse "/etc".
  if (source == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, source.size(), source) != 0) return false;
  // With source "/a", "/a" and "/a/b" pass but "/ab" does not. The prefix test above has already
  // failed for a path shorter than the source, so the index is in range.
  return path.size() == source.size() || path[source.size()] == '/';
}

}  // namespace

uint64_t KySeekFlagsOf(const kybackup::CatalogueEntry& entry) {
  // The folder test masks out the permission bits and comes before the link count, since folders
  // commonly have more than one link and would otherwise be flagged as hard links.
  const bool folder = (entry.mode & 0170000) == 0040000;
  if (folder) return kKySeekFlagDirectory;
  return entry.links > 1 ? kKySeekFlagHardLink : 0;
}

std::vector<std::pair<std::string, std::string>> KyRestoreJobFileLines(const KyRestoreRequest& r) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("appTypeId", std::to_string(r.appType));
  lines.emplace_back("toTime", "0");
  // Options are appended without looking for ids already present, so an option named "toTime"
  // gives two lines with that id.
  for (const auto& line : r.jobOptions) lines.push_back(line);
  return lines;
}

KySelectedItemsTimed::KySelectedItemsTimed(const KyRestoreRequest& request) {
  for (const KyRestoreSource& s : request.sources)
    m_sources.push_back(withoutTrailingSlash(s.path));
  // No sources means the whole tree, the same default plan() uses for a file restore.
  if (m_sources.empty()) m_sources.push_back("/");
}

void KySelectedItemsTimed::add(const kybackup::CatalogueEntry& entry) {
  // The flag goes from true to false once and stays there, so later lines are skipped cheaply. The
  // test is for a time being present: a recorded time of 0 still counts as timed.
  if (!m_everyTimed || entry.mtime) return;
  for (const std::string& source : m_sources) {
    if (isBelow(entry.path, source)) m_everyTimed = false;
  }
}

bool KyEverySelectedItemTimed(const KyRestoreRequest& request,
                              const std::vector<kybackup::CatalogueEntry>& entries) {
  KySelectedItemsTimed timed(request);
  for (const kybackup::CatalogueEntry& e : entries) timed.add(e);
  return timed.everyTimed();
}

// The one selection rule for both planning and sending. A change here affects the counts in plan()
// and the lines forEachEntry() hands out alike, and the two must agree.
bool KyRestorePlan::selects(const kybackup::CatalogueEntry& e,
                            std::vector<uint64_t>* perSource) const {
  bool take = false;
  if (volume) {
    // The configuration file is taken for whichever volumes are restored but is credited to no
    // source, so it cannot hide from plan() that a volume has no extents.
    if (isConfigItem(e.path)) return true;
    const std::string v = volumeOf(e);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].path == v) {
        take = true;
        if (perSource) ++(*perSource)[i];
      }
    }
    return take;
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Sources may overlap: with "/a" and "/a/b", the item "/a/b/c" raises both counts, yet it is
    // selected, and later sent, once.
    if (isBelow(e.path, sources[i].path)) {
      take = true;
      if (perSource) ++(*perSource)[i];
    }
  }
  return take;
}

bool KyRestorePlan::forEachEntry(const KyRestoreArchivePlan& archive,
                                 const std::function<bool(const kybackup::CatalogueEntry&)>& each,
                                 std::string* error) const {
  if (archive.items == 0) return true;
  uint64_t seen = 0;
  bool refused = false;
  std::string why;
  const bool read = kybackup::ForEachCatalogueEntryIn(
      archiveDir, archive.firstByte, archive.endByte, archive.firstLine,
      [&](const kybackup::CatalogueEntry& e, const kybackup::CatalogueLine&) {
        // The byte range can hold lines of other archive files between this one's, so the id is
        // tested again on each line.
        if (e.archiveFileId != archive.archiveFileId || !selects(e)) return true;
        // The count is tested before the call, so `each` never sees more lines than were planned.
        // If 3 were planned and a fourth matches, `seen` is 4 and `refused` stays false, which
        // reports a changed catalogue instead of a refusal by the caller.
        if (++seen > archive.items || !each(e)) {
          refused = seen <= archive.items;
          return false;
        }
        return true;
      },
      why);
  // A refusal leaves `error` untouched: the caller's own callback knows why it stopped.
  if (refused) return false;
  if (read && seen == archive.items) return true;
  if (error) {
    *error = read || seen > archive.items
                 ? "the catalogue of " + archiveDir + " changed while the restore ran"
                 : why;
  }
  return false;
}

bool KyRestorePlan::forEachEntry(const std::function<bool(const kybackup::CatalogueEntry&)>& each,
                                 std::string* error) const {
  for (const KyRestoreArchivePlan& archive : archives) {
    if (!forEachEntry(archive, each, error)) return false;
  }
  return true;
}

std::vector<uint64_t> KyRestorePlan::offsetsOf(const KyRestoreArchivePlan& archive) const {
  std::vector<uint64_t> offsets;
  if (!forEachEntry(archive, [&](const kybackup::CatalogueEntry& e) {
        offsets.push_back(e.offset);
        return true;
      })) {
    // A partial list is dropped, so a caller gets the offsets of the whole archive file or none.
    offsets.clear();
  }
  return offsets;
}

KyRestoreRequestRunner::KyRestoreRequestRunner(KyRestoreRequest request)
    : m_request(std::move(request)) {}

bool KyRestoreRequestRunner::plan(
    std::string* error, const std::function<void(const kybackup::CatalogueEntry&)>& eachSelected) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (m_request.jobId <= 0) return fail("the request needs a job id above 0");
  if (m_request.seekBatch == 0) return fail("the seek batch must hold at least one entry");

  // Built in a local and moved into m_plan after the last check, so a failed call leaves m_plan
  // and m_planned as they were.
  KyRestorePlan plan;
  plan.archiveDir = m_request.archiveDir;
  plan.volume = m_request.volume;
  plan.sources = m_request.sources;
  for (KyRestoreSource& s : plan.sources) {
    if (s.path.empty()) return fail("a source path is empty");
    // Selection compares paths as text, so "/vol/" has to become "/vol" before the first line is
    // read.
    s.path = withoutTrailingSlash(s.path);
  }
  std::string why;
  if (plan.sources.empty()) {
    if (m_request.volume) {
      // The volumes are found first: a pass of their own, one name per volume kept.
      std::set<std::string> seen;
      const bool read = kybackup::ForEachCatalogueEntry(
          m_request.archiveDir,
          [&](const kybackup::CatalogueEntry& e, const kybackup::CatalogueLine&) {
            // Skipped because its parent folder would otherwise be listed as a volume.
            if (isConfigItem(e.path)) return true;
            std::string v = volumeOf(e);
            if (seen.insert(v).second) plan.sources.push_back({std::move(v), ""});
            return true;
          },
          why);
      if (!read) return fail(why);
    } else {
      plan.sources.push_back({"/", ""});
    }
    if (plan.sources.empty())
      return fail("the catalogue of " + m_request.archiveDir + " names no volume");
  }

  // Sized once the source list is final, as selects() indexes it by source position.
  std::vector<uint64_t> itemsPerSource(plan.sources.size(), 0);
  std::map<uint32_t, KyRestoreArchivePlan> byArchive;
  std::string untimed;  // the first selected item without a modification time
  const bool read = kybackup::ForEachCatalogueEntry(
      m_request.archiveDir,
      [&](const kybackup::CatalogueEntry& e, const kybackup::CatalogueLine& line) {
        if (!plan.selects(e, &itemsPerSource)) return true;
        if (m_request.volume && !isConfigItem(e.path)) ++plan.extents;
        KyRestoreArchivePlan& a = byArchive[e.archiveFileId];
        // A count of 0 marks an entry the map has just made, so the start of the range is set by
        // the first selected line alone.
        if (a.items == 0) {
          a.archiveFileId = e.archiveFileId;
          a.firstByte = line.begin;
          a.firstLine = line.number;
        }
        // Moves forward with each selected line. If archive 1 has lines at bytes 0-40 and 90-130
        // and archive 2 has 40-90, archive 1's range is 0-130 and includes the other's line, which
        // forEachEntry() skips by id.
        a.endByte = line.end;
        ++a.items;
        a.bytes += e.size;
        if (!e.mtime && plan.everyItemTimed) {
          plan.everyItemTimed = false;
          untimed = e.path;
        }
        ++plan.items;
        plan.bytes += e.size;
        // The callback runs before the checks below, so a caller may have seen lines of a plan
        // that then fails and should discard them in that case.
        if (eachSelected) eachSelected(e);
        return true;
      },
      why);
  if (!read) return fail(why);
  for (std::size_t i = 0; i < plan.sources.size(); ++i) {
    // One source without items fails the whole request, even when the others have some.
    if (itemsPerSource[i] == 0) {
      return fail("the catalogue of " + m_request.archiveDir + " has no item of " +
                  plan.sources[i].path);
    }
  }
  if (m_request.seekForm == KySeekForm::Version10) {
    if (m_request.volume) return fail("version-10 seek arrays are for file restores only");
    if (!plan.everyItemTimed) {
      return fail(
          "version-10 seek arrays need the modification time of every item; the "
          "catalogue of " +
          m_request.archiveDir + " has none for " + untimed);
    }
  }
  if (!m_request.deletes.empty()) {
    if (m_request.seekForm != KySeekForm::Version10) {
      return fail("deletes go in version-10 seek arrays, which this request does not send");
    }
    if (byArchive.empty()) return fail("deletes need an archive file to go with");
    for (const KyRestoreDelete& d : m_request.deletes) {
      if (d.path.empty() || d.path[0] != '/') {
        return fail("a delete needs an absolute path, not '" + d.path + "'");
      }
    }
  }
  // The map is ordered by id, which puts the archive files in ascending id order for sending.
  for (auto& entry : byArchive) plan.archives.push_back(entry.second);
  m_plan = std::move(plan);
  m_planned = true;
  return true;
}

bool KyRestoreRequestRunner::writeJobFile(std::string* error) {
  // Works from the request alone and so does not depend on the plan, but the check that the job id
  // is above 0 is made in plan().
  const std::string path = KyJobFile::pathFor(static_cast<unsigned long long>(m_request.jobId));
  if (path.empty() || !KyJobFile::write(path, KyRestoreJobFileLines(m_request))) {
    if (error) *error = "cannot write the job file " + path + ": " + KyJobFile::lastError();
    return false;
  }
  return true;
}

bool KyRestoreRequestRunner::sendArchive(KyControllerPeer& peer,
                                         const KyRestoreArchivePlan& archive) {
  FSROpenArchive open;
  open.copyId = m_request.copyId;
  open.archiveGroup = m_request.archiveGroup;
  open.archiveFileId = archive.archiveFileId;
  // Counted before the open is sent; a quick answer counted afterwards would be missed and the
  // loop would wait for another.
  const std::size_t repliesBefore = peer.countOf(FSR_MSG_SUCCESS) + peer.countOf(FSR_MSG_FAILURE);
  if (!peer.sendRecord(FSR_MSG_OPEN_ARCHIVE, open)) return false;
  // The seeks follow the session's answer to the open, as the storage side's connection is made
  // by the open: a stop sent earlier would find nothing to pass on to.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kInitReplyWaitMs);
  // Either reply ends the wait. A failure is not acted on here; run() finds it among the recorded
  // replies.
  while (peer.countOf(FSR_MSG_SUCCESS) + peer.countOf(FSR_MSG_FAILURE) == repliesBefore) {
    if (peer.sawClose() || std::chrono::steady_clock::now() >= deadline) return false;
    // Waits for one more frame, or 200 ms. A frame arriving between the count and this call raises
    // the target by one, and the short slice bounds the delay before the loop looks again.
    peer.waitForCount(peer.messages().size() + 1, kOutcomeSliceMs);
  }

  // A sync restore's deletes go first, in one array of their own with the first archive file.
  if (!m_deletesSent && !m_request.deletes.empty()) {
    // Set for the runner as a whole, so later archive files do not repeat the array. This array is
    // not counted in m_seekArraysSent.
    m_deletesSent = true;
    std::vector<FSRSeekArchive_10> entries(m_request.deletes.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const KyRestoreDelete& d = m_request.deletes[i];
      // A deleted folder carries both flags, 0x200 | 0x4 = 0x204.
      entries[i].flags = kKySeekFlagDelete | (d.folder ? kKySeekFlagDirectory : 0);
      entries[i].path = const_cast<char*>(d.path.c_str());
    }
    FSRSeekArchiveArray_10 array;
    array.count = static_cast<uint32_t>(entries.size());
    array.entries = entries.data();
    if (!peer.sendRecord(FSR_MSG_SEEK_TO_OFFSET_10, array)) return false;
  }

  // The lines are read from the catalogue as the arrays go, one array's worth held at a time.
  // The batch's entries are kept from one array to the next (the first `used` hold this
  // array's lines), so a line's path is copied into a text that already has room for it.
  const bool v10 = m_request.seekForm == KySeekForm::Version10;
  std::vector<kybackup::CatalogueEntry> batch;
  std::size_t used = 0;
  std::vector<uint64_t> offsets;
  bool sendFailed = false;
  bool stopped = false;
  // Sends what has gathered and returns whether to go on. A false travels out through
  // forEachEntry() as a refusal, so `stopped` and `sendFailed` record the cause, and the code
  // after the loop can tell both from a catalogue that no longer matches.
  auto sendBatch = [&]() {
    // Looked at before each array, so a stop() from another thread takes effect at the next batch
    // boundary.
    if (m_stopSent) {
      stopped = true;
      return false;
    }
    bool sent = false;
    if (v10) {
      // The texts point into the batch's lines, which outlive the send.
      std::vector<FSRSeekArchive_10> entries(used);
      for (std::size_t i = 0; i < used; ++i) {
        const kybackup::CatalogueEntry& e = batch[i];
        entries[i].offset = e.offset;
        entries[i].flags = KySeekFlagsOf(e);
        entries[i].path = const_cast<char*>(e.path.c_str());
        entries[i].mtime = static_cast<uint64_t>(e.mtime.value_or(0));
        entries[i].size = e.size;
      }
      FSRSeekArchiveArray_10 array;
      array.count = static_cast<uint32_t>(entries.size());
      array.entries = entries.data();
      sent = peer.sendRecord(FSR_MSG_SEEK_TO_OFFSET_10, array);
      // Resets the fill count but keeps the entries, whose strings are reused by the next array.
      used = 0;
    } else {
      std::vector<FSRSeekArchive> entries(offsets.size());
      for (std::size_t i = 0; i < offsets.size(); ++i) entries[i].offset = offsets[i];
      FSRSeekArchiveArray array;
      array.count = static_cast<uint32_t>(entries.size());
      array.entries = entries.data();
      sent = peer.sendRecord(FSR_MSG_SEEK_TO_OFFSET, array);
      offsets.clear();
    }
    if (!sent) {
      sendFailed = true;
      return false;
    }
    ++m_seekArraysSent;
    // The count runs across archive files: with a limit of 2 and one array in the first file, the
    // stop follows the first array of the second. Counting precedes the test, so 0 and 1 both stop
    // after the first array.
    if (m_request.stopAfterSeekArrays >= 0 && m_seekArraysSent >= m_request.stopAfterSeekArrays) {
      m_stopSent = true;
      stopped = true;
      if (!peer.sendEmpty(FSR_MSG_STOP)) sendFailed = true;
      return false;
    }
    return true;
  };
  std::string why;
  bool whole = m_plan.forEachEntry(
      archive,
      [&](const kybackup::CatalogueEntry& e) {
        if (v10) {
          if (used == batch.size()) {
            batch.push_back(e);
          } else {
            batch[used] = e;
          }
          ++used;
        } else {
          offsets.push_back(e.offset);
        }
        // Reads on until the batch is full, then sends it. With 2500 items and a batch of 1000,
        // two arrays go from here and the last 500 from the call after the loop.
        return (v10 ? used : offsets.size()) < m_request.seekBatch || sendBatch();
      },
      &why);
  // An exact multiple of the batch size leaves nothing over, and no empty array is sent.
  if (whole && (used != 0 || !offsets.empty())) whole = sendBatch();
  if (sendFailed) return false;
  // Entries still gathered at this point are not sent, since `whole` is false.
  if (!whole && !stopped) {
    // The catalogue cannot be read now as it was planned: the job stops, with its cause, and
    // the items never asked for fail as those of a stopped job do.
    m_catalogueError = why;
    m_stopSent = true;
    if (!peer.sendEmpty(FSR_MSG_STOP)) return false;
  }
  // Reached after a stop as well, so an opened archive is closed unless a send or the wait for the
  // open's answer failed.
  return peer.sendEmpty(FSR_MSG_CLOSE_ARCHIVE);
}

bool KyRestoreRequestRunner::sendSequence(KyControllerPeer& peer, KyRestoreOutcome& outcome) {
  // The texts the records point at live until each record is sent.
  std::string client = m_request.clientName;
  std::string subclient = m_request.subclientName;
  std::string reserved = m_request.reservedOptions;
  FSRInitData init;
  init.appNumber = 1;
  init.appType = m_request.appType;
  init.jobId = m_request.jobId;
  init.sourceMachine = &client[0];
  init.destMachine = &client[0];
  init.subclientName = &subclient[0];
  init.numFiles = m_plan.items;
  // Without reserved options the field is null rather than a pointer to an empty text.
  init.reserved = reserved.empty() ? nullptr : &reserved[0];
  if (!peer.sendRecord(FSR_MSG_INIT_DATA, init)) {
    outcome.error = "cannot send the init data";
    return false;
  }

  // Nothing else goes before the session has taken the init data.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kInitReplyWaitMs);
  while (true) {
    // Counts everything the peer has recorded, so the peer must be new to this run: an older reply
    // would pass for the answer to this init.
    if (peer.countOf(FSR_MSG_SUCCESS) + peer.countOf(FSR_MSG_FAILURE) > 0) break;
    if (peer.sawClose() || std::chrono::steady_clock::now() >= deadline) {
      outcome.error = peer.sawClose()
                          ? "the session closed the connection before it answered the init data"
                          : "the session did not answer the init data";
      return false;
    }
    peer.waitForCount(peer.messages().size() + 1, kOutcomeSliceMs);
  }
  outcome.initReplied = true;
  for (const KyRecordedMessage& m : peer.messages()) {
    if (m.type == FSR_MSG_SUCCESS || m.type == FSR_MSG_FAILURE) {
      outcome.initAccepted = m.type == FSR_MSG_SUCCESS;
      break;
    }
  }
  // Returns without an error text; initReplied with initAccepted false tells the caller that the
  // session refused.
  if (!outcome.initAccepted) return false;

  std::string destination = m_request.destination;
  FSRSetParams params;
  params.destination = &destination[0];
  params.numSrcPaths = m_plan.sources.size();
  // The default options with a destination become 0x20 | 0x8 = 0x28.
  params.options = m_request.options | (destination.empty() ? 0 : kOptDestinationGiven);
  if (!peer.sendRecord(FSR_MSG_SET_PARAMS, params)) return false;

  std::vector<std::string> texts;
  // Room for one destination and one path per source, so the vector never reallocates and the
  // pointers handed to the records stay valid.
  texts.reserve(m_plan.sources.size() * 2);
  for (std::size_t i = 0; i < m_plan.sources.size(); ++i) {
    if (m_plan.sources[i].destination.empty()) continue;
    texts.push_back(m_plan.sources[i].destination);
    FSRDestPath dest;
    // The id is the source's index, not a running number: if sources 0 and 2 have destinations,
    // the ids are 0 and 2 and match the `index` of the source records.
    dest.destId = i;
    dest.path = &texts.back()[0];
    if (!peer.sendRecord(FSR_MSG_DEST_PATH, dest)) return false;
  }
  for (std::size_t i = 0; i < m_plan.sources.size(); ++i) {
    texts.push_back(m_plan.sources[i].path);
    FSRSrcPath src;
    src.index = i;
    src.path = &texts.back()[0];
    if (!peer.sendRecord(FSR_MSG_SRC_PATH, src)) return false;
  }
  for (const KyRestoreArchivePlan& archive : m_plan.archives) {
    // A stop skips the remaining archive files, but the restore end below is still sent.
    if (m_stopSent) break;
    if (!sendArchive(peer, archive)) return false;
  }
  return peer.sendEmpty(FSR_MSG_RESTORE_END);
}

KyRestoreOutcome KyRestoreRequestRunner::run(KyControllerPeer& peer, int timeoutMs) {
  KyRestoreOutcome outcome;
  if (!m_planned) {
    outcome.error = "the request was not planned";
    return outcome;
  }
  // From here until it is cleared below, stop() can reach the peer, including during the wait for
  // the outcome. The stop flag and the sending counters are not reset, so a runner serves one run.
  m_peer = &peer;
  const bool sent = sendSequence(peer, outcome);
  if (!m_catalogueError.empty()) {
    outcome.cutShort = true;
    if (outcome.error.empty()) outcome.error = m_catalogueError;
  }
  // A general text, used when no closer cause is known; a refused init or a closed connection
  // shows in the outcome's own flags.
  if (!sent && outcome.error.empty() && outcome.initAccepted && !peer.sawClose()) {
    outcome.error = "the session stopped taking control messages";
  }

  // The outcome: the session's restore end, or the end of its connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Skipped when the init was never answered, as there is then no job whose end could come. The
  // time limit starts after sending, so slow sends do not use it up.
  while (outcome.initReplied) {
    if (peer.countOf(FSR_MSG_RESTORE_END) > 0 || peer.sawClose()) break;
    if (timeoutMs > 0 && std::chrono::steady_clock::now() >= deadline) {
      outcome.timedOut = true;
      break;
    }
    peer.waitForCount(peer.messages().size() + 1, kOutcomeSliceMs);
  }
  m_peer = nullptr;

  outcome.replies = peer.messages();
  outcome.restoreEnd = peer.countOf(FSR_MSG_RESTORE_END) > 0;
  outcome.fatalError = peer.countOf(FSR_MSG_FATAL_RESTORE_ERROR) > 0;
  outcome.connectionClosed = peer.sawClose();
  outcome.stopSent = m_stopSent;
  // A failure reply after the init's answer is the session giving up on the job.
  bool first = true;
  for (const KyRecordedMessage& m : outcome.replies) {
    if (m.type != FSR_MSG_SUCCESS && m.type != FSR_MSG_FAILURE) continue;
    // The first reply answers the init and is already in initAccepted. Success, success, failure
    // sets failureReply; a single failure does not.
    if (first) {
      first = false;
      continue;
    }
    if (m.type == FSR_MSG_FAILURE) outcome.failureReply = true;
  }
  return outcome;
}

bool KyRestoreRequestRunner::stop() {
  // Loaded once, so the null test and the send use the same pointer even if run() clears m_peer in
  // between.
  KyControllerPeer* peer = m_peer.load();
  // Set before the send and even without a peer, so the sending loops end at their next check
  // whether or not the message goes out.
  m_stopSent = true;
  return peer != nullptr && peer->sendEmpty(FSR_MSG_STOP);
}
