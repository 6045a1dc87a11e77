// Names of message types for log lines.
#ifndef KY_PLATFORM_MESSAGING_KYSMESSAGENAMES_H
#define KY_PLATFORM_MESSAGING_KYSMESSAGENAMES_H

// The name of a restore-control message type ("FSR_MSG_OPEN_ARCHIVE"), or "UNKNOWN_FSR_MSG" for
// a type the messaging layer does not know. The text is static. Any thread.
const char* KYS_FileSystemRestore_PM_STRING(unsigned long type);

// The name of any message type of the layer: the same names as above.
const char* KYS_PRIM_STRING(unsigned long type);

#endif  // KY_PLATFORM_MESSAGING_KYSMESSAGENAMES_H
