/*
 * Turns a message type id into the name its field table entry holds, with one fallback text.
 */
#include "messaging/KYSMessageNames.h"

#include "messaging/FSRFieldTable.h"

const char* KYS_FileSystemRestore_PM_STRING(unsigned long type) {
  const FSRMessageSpec* spec = FSRFieldTable::find(type);
  return spec != nullptr ? spec->name : "UNKNOWN_FSR_MSG";
}

const char* KYS_PRIM_STRING(unsigned long type) { return KYS_FileSystemRestore_PM_STRING(type); }
