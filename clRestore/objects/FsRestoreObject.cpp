// Defaults of the restore-object interface: nothing is done and success is reported, except for
// setFileTimes, which sets nothing and says so.
#include "FsRestoreObject.h"

// Gives the do-nothing answers a restore object falls back on, so that a session can drive open,
// headers, data, holes and close on a subclass that replaces just a few of them. The steps answer
// 1 and leave their buffers untouched, so a step that is not replaced does not fail the item. Text
// and pointer queries answer an empty string or null, which stands for nothing to tell. No state
// is kept here, so these bodies need no order of calls.
FsRestoreObject::~FsRestoreObject() = default;

int FsRestoreObject::openObject() { return 1; }
int FsRestoreObject::writeData(void*, int) { return 1; }
// False leaves the same bytes to a following writeData; keep is not held on to here.
bool FsRestoreObject::dataInPlace(const void*, std::size_t, const std::shared_ptr<const void>&) {
  return false;
}
int FsRestoreObject::makeHole(int) { return 1; }
int FsRestoreObject::writeOptHeader(void*, int) { return 1; }
int FsRestoreObject::writeOptHeader2(void*, int) { return 1; }
int FsRestoreObject::writeOptHeader3(void*, int) { return 1; }
int FsRestoreObject::writeOptHeaderHLs(void*, int) { return 1; }
int FsRestoreObject::writeOptHeaderSparseAllocRanges(void*, int) { return 1; }
int FsRestoreObject::closeObject() { return 1; }
void FsRestoreObject::markIncomplete() {}
void FsRestoreObject::firstNameEnded(bool, std::shared_ptr<const KyFilePool::Outcome>) {}

std::string FsRestoreObject::getFailureReason() { return std::string(); }
std::string FsRestoreObject::getTranslatedPathname() { return std::string(); }
const char* FsRestoreObject::getOrigPathname() { return nullptr; }
const char* FsRestoreObject::getDependantPath() { return nullptr; }
std::shared_ptr<KyItemEntry> FsRestoreObject::takeDeferredEntry() { return nullptr; }
int FsRestoreObject::setFileTimes(unsigned long long, unsigned long long) { return 0; }
void FsRestoreObject::setArchFileAppType(unsigned long) {}
void FsRestoreObject::setDocRestore(bool) {}
bool FsRestoreObject::isFileProcessed() { return true; }
std::string FsRestoreObject::GetRestoredItemType() { return std::string(); }
void FsRestoreObject::resetFilePath(const std::string&, QXFileHeader*, int) {}
void FsRestoreObject::SetLongPathRestore() {}
void FsRestoreObject::ResetLongPathRestore() {}
void FsRestoreObject::SetCreationDispositionOption(unsigned int) {}
FsRestoreUnixObject* FsRestoreObject::asUnixObject() { return nullptr; }
