// The conversion of an item header from its wire form (network order, straight in a pipeline
// buffer) into the host-order QXFileHeader that the session, the factory and the restore objects
// read. Any thread; no state.
#ifndef KY_CLRESTORE_QXFILEHEADERNETORDER_H
#define KY_CLRESTORE_QXFILEHEADERNETORDER_H

#include "QXFileHeader.h"

// Converts the 1160-byte record at `source` (network order, any alignment) into `destination`
// (host order). The h_hfs bytes are copied unchanged; the name is copied up to its first NUL with
// the rest of its 1028 bytes zeroed, and byte 1159 is always 0, so the name holds at most 1027
// characters. Reads exactly QX_FILE_HEADER_SIZE bytes of the source: the caller checks that the
// payload holds them. Returns 0.
int ConvertQXFileHeaderFromNetOrder(const QXFileHeader* source, QXFileHeader* destination);

#endif  // KY_CLRESTORE_QXFILEHEADERNETORDER_H
