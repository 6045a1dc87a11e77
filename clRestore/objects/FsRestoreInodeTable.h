// FsRestoreInodeTable: the inodes of the items already restored in one job, so that the later
// items of a hard-link group become links to the first one instead of copies.
//
// An open-addressing hash with linear probing, keyed by a hash of the four key fields modulo
// the table size (source inodes come in runs: taken modulo alone they fill runs of slots that a
// miss walks to the end); it grows to 2n + 3 slots when three quarters of its slots are taken
// (22 before the first entry, so the first table has 47 slots). Two items are the same file when
// inode, device, mtime and size are all equal; a lookup compares those four fields only.
//
// One table belongs to each job (the job's objects factory owns it), so an inode of one job never
// matches an item of a later job in the same process. A new table also forgets the symbolic links
// that earlier jobs created (KyRestoreFs), which only their own job may not traverse. Used by the
// job's reader thread only: no lock.
//
// At most a bound of entries is held in memory (`[FileSystemAgent] nHeldHardLinksInMemory`,
// 65536 by default). Past it, with a spill folder given, the settled entries (first names whose
// outcome is known) are written to a spill file there as one run sorted by key, and a lookup
// that memory does not answer searches the runs, newest first; an entry found there is held in
// memory again (docs/journals.md has the file's format). A run that cannot be written stays in
// memory. A run that cannot be read back makes the lookup fail with spillError() saying why, so
// the item that needed the entry fails with that cause instead of losing its link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/KyFilePool.h"
#include "fs/KySpillFile.h"

struct inode_val {
  unsigned long long inode;  // source inode of the item
  unsigned int device;       // source device
  unsigned int mtime;        // modification time
  unsigned long long size;   // size
  std::string path;          // where the first item of the group was restored
  // Whether this job restored the first name whole (or kept it as the backup's own copy): only
  // then do the later names become links to it. Pending until its item ends; a file handed to
  // the file threads is whole once its outcome says it is at its name.
  enum class State { Pending, Whole, Failed };
  State state = State::Pending;
  std::shared_ptr<const KyFilePool::Outcome> outcome;  // set while the file threads have it
};

class FsRestoreInodeTable {
 public:
  FsRestoreInodeTable();
  ~FsRestoreInodeTable();  // removes the spill file
  FsRestoreInodeTable(const FsRestoreInodeTable&) = delete;
  FsRestoreInodeTable& operator=(const FsRestoreInodeTable&) = delete;

  // Where a spill file may go (the job's own folder; "": none), and how many entries are held in
  // memory before the settled ones spill (0: the setting or its default).
  void setSpill(const std::string& folder, size_t heldInMemory = 0);
  const std::string& spillPath() const { return m_spill.path(); }  // "" while there is none
  // Why the last lookup could not tell whether the spill file holds the entry ("" when it could).
  const std::string& spillError() const { return m_spillError; }

  // The stored path of the matching entry, or null. The text belongs to the table and stays
  // valid until the next add or lookup (which may spill it), or until the table is cleared.
  const char* find_inode_file(unsigned long long inode, unsigned int device, unsigned int mtime,
                              unsigned long long size);
  // The matching entry, or null; it belongs to the table (as above).
  inode_val* find_inode(unsigned long long inode, unsigned int device, unsigned int mtime,
                        unsigned long long size);
  // 0 when stored, -1 when memory is not available (the earlier entries stay findable).
  int add_inode(unsigned long long inode, const char* path, unsigned int device, unsigned int mtime,
                unsigned long long size);
  // Forgets every entry (and the spill file); the next entry starts a 47-slot table again.
  void clear();

  int size() const { return hash_size; }  // slots of the current table (22 before any)
  int count() const { return hash_num; }  // entries stored

 private:
  // Places an entry in the current table.
  void hash_insert(inode_val* entry);
  // The matching entry held in memory, or null.
  inode_val* find_held(unsigned long long inode, unsigned int device, unsigned int mtime,
                       unsigned long long size) const;
  // Writes the settled entries as a run of the spill file and forgets them; false when none is
  // written (nothing settled, or the write failed: they stay).
  bool spill_settled();
  // Writes the settled entries, sorted by key, at the end of the spill file; on failure `why`
  // is the cause.
  bool write_run(const std::vector<inode_val*>& settled, std::string& why);
  // Searches the runs for the entry; true with `out` (its path and state) when one holds it.
  bool find_spilled(const inode_val& key, inode_val& out);
  void remove_spill();

  // The key of an entry: inode, device, mtime, size.
  struct Key {
    unsigned long long inode;
    unsigned int device;
    unsigned int mtime;
    unsigned long long size;
  };
  // A run of the spill file, and what memory keeps of it so that a lookup reads one block of
  // it at most (about two bytes an entry): a filter of the keys it holds (10 bits a key), and
  // the first key of each block of its records.
  struct Run {
    uint64_t offset;               // where its records start
    uint64_t count;                // records
    std::vector<uint64_t> filter;  // bits of the keys' hashes
    std::vector<Key> blockFirsts;  // the key of every kBlock-th record
  };

  std::vector<inode_val*> hash_table;             // slots; null is free
  std::vector<std::unique_ptr<inode_val>> owned;  // the entries, freed with the table
  int hash_size = 22;                             // number of slots
  int hash_num = 0;                               // number of entries stored
  size_t m_heldLimit;                             // entries held before the settled ones spill
  std::string m_spillFolder;                      // where the spill file may go ("": nowhere)
  std::string m_spillError;                       // why the last lookup failed ("": it did not)
  KySpillFile m_spill;                            // made at the first spill
  bool m_spillBroken = false;                     // a write failed: entries stay in memory
  std::vector<Run> m_runs;                        // the spill file's runs, oldest first
};
