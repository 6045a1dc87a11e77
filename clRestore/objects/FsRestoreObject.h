// FsRestoreObject: the interface through which the session drives one backed-up item.
//
// The session opens the item, hands it optional headers, data and holes as the buffers arrive,
// closes it, asks it a few questions for the item's report and deletes it. Every operation has a
// default that does nothing and reports success, so a subclass replaces only what it needs.
// An object is used by one thread at a time (the session's reader thread; the volume-image session
// closes its volume writers on the host's thread after the reader has ended).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fs/KyFilePool.h"

struct QXFileHeader;
class KyItemEntry;
class FsRestoreUnixObject;

class FsRestoreObject {
 public:
  virtual ~FsRestoreObject();

  // 1 when the item is ready for its data (or is deliberately skipped), 0 on failure.
  virtual int openObject();
  // Data of the item, in stream order. 1 on success, 0 on failure.
  virtual int writeData(void* buffer, int length);
  // Takes the next `length` bytes of the item's data where they were received (read-only, held
  // by `keep`), so that the writeData of them that follows copies nothing; false (the default)
  // when the object takes them only in its own memory (writeData copies them).
  virtual bool dataInPlace(const void* data, std::size_t length,
                           const std::shared_ptr<const void>& keep);
  // A hole of `length` bytes at the current position. 1 on success, 0 on failure.
  virtual int makeHole(int length);
  // Optional-header blocks of the item (ACLs, attributes, hard-link data, allocation ranges).
  virtual int writeOptHeader(void* buffer, int length);
  virtual int writeOptHeader2(void* buffer, int length);
  virtual int writeOptHeader3(void* buffer, int length);
  virtual int writeOptHeaderHLs(void* buffer, int length);
  virtual int writeOptHeaderSparseAllocRanges(void* buffer, int length);
  // Ends the item. 1 on success, 0 on failure.
  virtual int closeObject();
  // After a successful close: the item's file, still to be made, when the object left it for
  // the session to hand to its file threads (see KyFilePool); null when the close has put the
  // item on disk itself. The session hands it over or abandons it.
  virtual std::shared_ptr<KyItemEntry> takeDeferredEntry();
  // After the item's end, with its verdict: whether it was restored whole, or the outcome of its
  // file handed to the file threads (null when not handed over). A first name of a file of
  // several names lends itself to the later names only so.
  virtual void firstNameEnded(bool whole, std::shared_ptr<const KyFilePool::Outcome> outcome);
  // Said before the close of an item whose data stopped part way (a stop, a missing end of
  // file): what the destination holds must never pass for the backed-up copy.
  virtual void markIncomplete();
  // Why the item's last file-system step failed ("call(path): reason"); "" when none did.
  virtual std::string getFailureReason();
  // Where the item was restored; "" by default.
  virtual std::string getTranslatedPathname();
  // The item's original path and a path that depends on it; null when there is none.
  virtual const char* getOrigPathname();
  virtual const char* getDependantPath();
  // Times of the restored item; 0 by default (nothing set).
  virtual int setFileTimes(unsigned long long accessTime, unsigned long long modifyTime);
  virtual void setArchFileAppType(unsigned long type);
  virtual void setDocRestore(bool docRestore);
  // False when the item's data is not written (an item not restored, a name made as a hard
  // link of an earlier one); true by default.
  virtual bool isFileProcessed();
  // " DATA" or " STUB" for the item's report; "" by default.
  virtual std::string GetRestoredItemType();
  virtual void resetFilePath(const std::string& path, QXFileHeader* header, int unused);
  virtual void SetLongPathRestore();
  virtual void ResetLongPathRestore();
  virtual void SetCreationDispositionOption(unsigned int disposition);
  // The object as a Unix object, or null (the default) when it is none: the session asks it
  // for every item, and a virtual call costs less than a dynamic_cast.
  virtual FsRestoreUnixObject* asUnixObject();
};
