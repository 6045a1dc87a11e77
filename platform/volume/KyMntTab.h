// The mount table of this machine (the kernel's view of this process, /proc/self/mountinfo).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "foundation/CZuError.h"

class KyMntTab {
 public:
  struct Entry {
    std::string device;    // what is mounted ("/dev/loop3", "tmpfs", ...)
    std::string mountDir;  // where it is mounted
    uint64_t devno = 0;    // device number of the mounted file system (major:minor)
    std::string options;   // mount options (vfs options, then file-system options)
    std::string fsType;    // file-system type
  };

  // Fills `list` with every mount, in mount order (a later entry may cover an earlier one).
  // Success, or an errno-style error when the table cannot be read (`list` is then empty).
  static CZuError getAll(std::vector<Entry>& list);
  static CZuError getAll(std::list<Entry>& list);
};
