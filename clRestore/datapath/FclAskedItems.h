// The items the job asked for, in the order they were asked for: every entry of a seek array
// forwarded to the storage side, until the stream brings the item, the storage side reports it
// unreadable, or the archive or the restore ends without it. So every item asked for ends with
// one result, also the ones that never come (a truncated or damaged archive, a stop), and a
// streamed item is checked to be the one its catalogue line named.
//
// Entries carry the generation of the archive open they were asked under (one per successful
// open), so a reader ends only the items of its own archive.
//
// Threads: add() on the process thread (seek forwarding), the rest on the reader thread or on
// the process thread once the reader has ended; every call takes the lock.
#ifndef KY_CLRESTORE_FCLASKEDITEMS_H
#define KY_CLRESTORE_FCLASKEDITEMS_H

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "KyThreadAnnotations.h"

class FclAskedItems {
 public:
  struct Item {
    uint64_t generation = 0;  // the archive open it was asked under
    uint64_t offset = 0;      // its offset in the archive file (its first buffer)
    std::string path;         // the path its catalogue line names ("" when the entry has none)
    uint64_t size = 0;        // its size as the seek entry gave it
  };
  // What the stream's next item is, seen from the items asked for.
  enum class Start {
    Untracked,  // no seek came in this generation (the whole archive is streamed)
    Asked,      // an item asked for
    NotAsked,   // an item at an offset nobody asked for
  };

  // Notes the items of one seek array asked for, in their order. The lock, which the reader
  // takes at every item's start, is held only to join them to the list. The items are moved
  // in: a caller that keeps its vector passes a copy.
  void add(std::vector<Item> items);
  // Notes that the job asks for the items of `generation` by seeks, also when it asks for none
  // of them (the seek decision left out every one): an item of it that the stream brings
  // anyway is then not one that was asked for.
  void track(uint64_t generation);
  // The stream's next item begins at `offset`: the entry asked for there, when there is one, in
  // `item`; the entries of the same generation asked for before it, which the stream passed
  // over, are moved to `missed`.
  Start start(uint64_t generation, uint64_t offset, Item& item, std::vector<Item>& missed);
  // Takes the entry of `generation` at `offset` (an item the storage side reported unreadable
  // before any of it came); false when there is none.
  bool take(uint64_t generation, uint64_t offset, Item& item);
  // Takes every entry of the generations up to `generation` (all of them with UINT64_MAX).
  std::vector<Item> drain(uint64_t generation);

 private:
  KyAnnotatedMutex m_lock;                          // guards the two members below
  std::list<Item> m_items GUARDED_BY(m_lock);       // asked for, not yet ended, in order
  std::set<uint64_t> m_tracked GUARDED_BY(m_lock);  // generations asked for by seeks
};

#endif  // KY_CLRESTORE_FCLASKEDITEMS_H
