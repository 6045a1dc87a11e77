#include "FsRestoreInodeTable.h"

#include <new>

#include "fs/KyRestoreFs.h"
#include "log/LogWriter.h"

FsRestoreInodeTable::FsRestoreInodeTable() { KyRestoreFs::ForgetCreatedLinks(); }

const char* FsRestoreInodeTable::find_inode_file(unsigned long long inode, unsigned int device,
                                                 unsigned int mtime,
                                                 unsigned long long size) const {
  const inode_val* e = find_inode(inode, device, mtime, size);
  return e != nullptr ? e->path.c_str() : nullptr;
}

inode_val* FsRestoreInodeTable::find_inode(unsigned long long inode, unsigned int device,
                                           unsigned int mtime, unsigned long long size) const {
  KY_LOG(7, 0,
         "Finding linked file with parameters => Inode : %llu  , Dev_num : %d , M-Time : %d , "
         "FileSize : %llu",
         inode, static_cast<int>(device), static_cast<int>(mtime), size);
  if (hash_table.empty()) return nullptr;
  const size_t slots = hash_table.size();
  const size_t start = static_cast<size_t>(inode % slots);
  size_t slot = start;
  do {
    inode_val* e = hash_table[slot];
    if (e == nullptr) return nullptr;
    if (e->inode == inode && e->device == device && e->mtime == mtime && e->size == size) {
      return e;
    }
    slot = (slot + 1) % slots;
  } while (slot != start);
  return nullptr;
}

void FsRestoreInodeTable::hash_insert(inode_val* entry) {
  const size_t slots = hash_table.size();
  size_t slot = static_cast<size_t>(entry->inode % slots);
  while (hash_table[slot] != nullptr) slot = (slot + 1) % slots;
  hash_table[slot] = entry;
}

int FsRestoreInodeTable::add_inode(unsigned long long inode, const char* path, unsigned int device,
                                   unsigned int mtime, unsigned long long size) {
  KY_LOG(7, 0, "Adding inode value [ %llu ] to table for file : %s", inode, path ? path : "");
  try {
    std::unique_ptr<inode_val> entry(new inode_val{inode, device, mtime, size, path ? path : "",
                                                   inode_val::State::Pending, nullptr});
    if (hash_table.empty() || hash_num == hash_size) {
      const int grown = 2 * hash_size + 3;
      std::vector<inode_val*> bigger(static_cast<size_t>(grown), nullptr);
      hash_table.swap(bigger);
      hash_size = grown;
      for (inode_val* old : bigger) {
        if (old != nullptr) hash_insert(old);
      }
    }
    owned.reserve(owned.size() + 1);
    hash_insert(entry.get());
    owned.push_back(std::move(entry));
    ++hash_num;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void FsRestoreInodeTable::clear() {
  hash_table.clear();
  owned.clear();
  hash_size = 22;
  hash_num = 0;
}
