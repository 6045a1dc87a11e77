// The control handlers that do little or nothing in this library, the metadata-folder reply,
// the distributed task id and a few small operations that hosts call. Process thread.
#include <cstring>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "log/LogWriter.h"
#include "messaging/kysDatabuf.h"

namespace {
// Application type of MySQL restores, whose job start and end need nothing from this library.
constexpr unsigned long kAppTypeMySql = 104;
}  // namespace

bool FclRestore::OnMsgArchiveId(FSRArchiveId*) { return true; }

bool FclRestore::OnMsgNasSeekArchive(FSRNasSeekArchiveArray*) { return true; }

bool FclRestore::OnMsgRestartInfo() { return 1; }

bool FclRestore::OnMsgVSRestoreInfo(FSRVirtualServerRestoreInfo*) {
  sendMsgToFIR(FSR_MSG_SUCCESS);
  return 1;
}

bool FclRestore::OnMsgVSRestoreEnd(FSRVirtualServerRestoreEnd*) { return true; }

bool FclRestore::OnMsgStartVMReplication() { return 1; }

bool FclRestore::OnMsgJobStart(kysDatabuf_v2*) {
  if (getAppType() != kAppTypeMySql) KY_LOG(0, logJobId(), "nothing to be done here.");
  return false;
}

bool FclRestore::OnMsgJobEnd(kysDatabuf_v2*) {
  if (getAppType() != kAppTypeMySql) KY_LOG(0, logJobId(), "nothing to be done here.");
  return true;
}

bool FclRestore::OnMsgGetMetaDataFolder(FSRMetaDataFolder* request) {
  // No metadata folder is ever offered: the reply carries the request's words and an empty text.
  char emptyFolder[1] = {'\0'};
  FSRMetaDataFolder reply;
  if (request) {
    reply.word0 = request->word0;
    reply.word1 = request->word1;
  }
  reply.folder = emptyFolder;
  kysDatabuf payload(reinterpret_cast<char*>(&reply), sizeof reply);
  return sendMsgToFIR(FSR_GET_META_DATA_FOLDER_REPLY, &payload) == 1;
}

int FclRestore::OnMsgDistributedTaskId(int* taskId) {
  if (!taskId) return 0;
  m_internal->SetMultiNodeTaskId(*taskId);
  return 1;
}

bool FclRestore::isCaseSensitive() { return m_caseSensitive; }

bool FclRestore::IsHlinkBaseFile() { return m_internal && m_internal->IsHlinkBaseFile(); }

int FclRestore::setVtHostname(std::string name) {
  m_vtHostName = name;
  return 0;
}

void FclRestore::parseUserName(char* fullName, char* domain, char* user) {
  if (!fullName || !domain || !user) return;
  char* separator = std::strrchr(fullName, '\\');
  if (separator) {
    *separator = '\0';
    std::strcpy(domain, fullName);
    std::strcpy(user, separator + 1);
  } else {
    std::strcpy(domain, ".");
    std::strcpy(user, fullName);
  }
}
