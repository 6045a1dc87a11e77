// Byte-order services of the archive library for the item header: the conversion of a
// QXFileHeader from the wire (network order) into host order, the fix-up of headers written by
// older versions, and ntohll. Any thread; no state.
#ifndef KY_PLATFORM_ARCHIVE_QXFILEHEADERBYTEORDER_H
#define KY_PLATFORM_ARCHIVE_QXFILEHEADERBYTEORDER_H

#include <endian.h>

#include <cstdint>

#include "QXFileHeader.h"

// 64-bit network-to-host order (the C library has only the 16- and 32-bit forms).
inline uint64_t ntohll(uint64_t value) { return be64toh(value); }
inline uint64_t htonll(uint64_t value) { return htobe64(value); }

// Converts the whole 1160-byte record at `source` (network order; may be unaligned, e.g. straight
// in a pipeline buffer) into `destination` (host order). The h_hfs bytes are copied unchanged; the
// name is copied up to its first NUL and the rest of the 1028 bytes zeroed, and the last byte is
// always 0, so the result holds a terminated name of at most 1027 characters. Reads exactly
// QX_FILE_HEADER_SIZE bytes of the source. Returns 0; -1 when a pointer is null. The source and
// the destination may be the same record.
int ConvertQXFileHeaderByteOrder(const void* source, QXFileHeader* destination);

// Brings a converted header of an older version up to date in place: a header without a name
// length (version 0 writers left h_namelen 0) gets strlen(h_filename) + 1, and the name's last
// byte is forced to 0. Nothing else changes (h_hfs keeps its bytes; readers decide by h_version
// how many count). Returns 0; -1 when the pointer is null.
int QXFileHeaderVersionFix(QXFileHeader* header);

#endif  // KY_PLATFORM_ARCHIVE_QXFILEHEADERBYTEORDER_H
