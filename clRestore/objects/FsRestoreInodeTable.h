// FsRestoreInodeTable: the inodes of the items already restored in one job, so that the later
// items of a hard-link group become links to the first one instead of copies.
//
// An open-addressing hash with linear probing, keyed by the source inode modulo the table size;
// it grows to 2n + 3 slots when every slot is taken (22 before the first entry, so the first
// table has 47 slots). Two items are the same file when inode, device, mtime and size are all
// equal; a lookup compares those four fields only.
//
// One table belongs to each job (the job's objects factory owns it), so an inode of one job never
// matches an item of a later job in the same process. A new table also forgets the symbolic links
// that earlier jobs created (KyRestoreFs), which only their own job may not traverse. Used by the
// job's reader thread only: no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/KyFilePool.h"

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
  FsRestoreInodeTable(const FsRestoreInodeTable&) = delete;
  FsRestoreInodeTable& operator=(const FsRestoreInodeTable&) = delete;

  // The stored path of the matching entry, or null. The text belongs to the table and stays
  // valid until the table is cleared or destroyed.
  const char* find_inode_file(unsigned long long inode, unsigned int device, unsigned int mtime,
                              unsigned long long size) const;
  // The matching entry, or null; it belongs to the table (as above).
  inode_val* find_inode(unsigned long long inode, unsigned int device, unsigned int mtime,
                        unsigned long long size) const;
  // 0 when stored, -1 when memory is not available (the earlier entries stay findable).
  int add_inode(unsigned long long inode, const char* path, unsigned int device, unsigned int mtime,
                unsigned long long size);
  // Forgets every entry; the next entry starts a 47-slot table again.
  void clear();

  int size() const { return hash_size; }  // slots of the current table (22 before any)
  int count() const { return hash_num; }  // entries stored

 private:
  // Places an entry in the current table.
  void hash_insert(inode_val* entry);

  std::vector<inode_val*> hash_table;             // slots; null is free
  std::vector<std::unique_ptr<inode_val>> owned;  // the entries, freed with the table
  int hash_size = 22;                             // number of slots
  int hash_num = 0;                               // number of entries stored
};
