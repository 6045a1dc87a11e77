// The container files of an extent-based restore as the session keeps them: the entry of each
// container file between its item and its last extent, and the containers whose result is given.
//
// Threads: the reader keeps and takes the entries and marks the results; the process thread, at
// the restore's end, marks the containers it fails. Every call takes the lock, held only for the
// call.
#ifndef KY_CLRESTORE_FCLEXTENTCONTAINERS_H
#define KY_CLRESTORE_FCLEXTENTCONTAINERS_H

#include <map>
#include <memory>
#include <set>
#include <string>

#include "KyThreadAnnotations.h"

class KyItemEntry;

class FclExtentContainers {
 public:
  // Keeps `entry`, the container file made for destination `path`, until its last extent.
  void keep(const std::string& path, std::shared_ptr<KyItemEntry> entry) EXCLUDES(m_lock);
  // The entry kept for `path` (null: none); it stays kept.
  std::shared_ptr<KyItemEntry> find(const std::string& path) EXCLUDES(m_lock);
  // The entry kept for `path`, no longer kept (null: none).
  std::shared_ptr<KyItemEntry> take(const std::string& path) EXCLUDES(m_lock);

  // The container of store key `key` is (again) without a result: its item just opened.
  void resultDue(const std::string& key) EXCLUDES(m_lock);
  // The container of `key` has its result now; false when it had one already.
  bool resultGiven(const std::string& key) EXCLUDES(m_lock);

 private:
  KyAnnotatedMutex m_lock;  // guards m_done and m_open
  // Container files whose result is given (their key in the companion's store).
  std::set<std::string> m_done GUARDED_BY(m_lock);
  // Container files between their item and their last extent, by destination path: made by the
  // create-or-replace step under a private name (or unnamed), written by each extent through the
  // entry's descriptor, and put at their name once the last extent is in and checked.
  std::map<std::string, std::shared_ptr<KyItemEntry>> m_open GUARDED_BY(m_lock);
};

#endif  // KY_CLRESTORE_FCLEXTENTCONTAINERS_H
