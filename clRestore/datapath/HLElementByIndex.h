// One member of a hard-link group as the session keeps it while the group is restored.
#ifndef KY_CLRESTORE_HLELEMENTBYINDEX_H
#define KY_CLRESTORE_HLELEMENTBYINDEX_H

#include <string>

struct _HLElementByIndex {
  std::string name;                     // the member's destination path
  int completed = 0;                    // 0 until the member was restored or reported
  unsigned long long archiveTime = 0;   // first element: the first member's modification time
  unsigned long long archiveSize = 0;   // first element: the first member's backed-up size
  unsigned long long archiveLinks = 0;  // first element: the file's backed-up link count
  unsigned char toBeOverwritten = 0;    // whether the member's destination may be (re)created
  unsigned char stubCopy = 0;           // the member is a copy of a stub
};

#endif  // KY_CLRESTORE_HLELEMENTBYINDEX_H
