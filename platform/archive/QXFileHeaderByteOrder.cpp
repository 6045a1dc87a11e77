/*
 * Turns an item header from network byte order into host order, and fills in a name length that
 * was left at zero. The conversion decodes field by field from a local copy into a local record
 * and writes the destination last. The fix-up reads h_namelen as a host-order number and so
 * belongs after the conversion.
 */
#include "archive/QXFileHeaderByteOrder.h"

#include <cstring>

namespace {

// Goes through memcpy because `p + offset` in a byte array need not be aligned for a uint32_t.
// Bytes 00 00 04 88 give 1160 on any host.
uint32_t be32At(const unsigned char* p, std::size_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return be32toh(v);
}

uint64_t be64At(const unsigned char* p, std::size_t offset) {
  uint64_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return be64toh(v);
}

}  // namespace

int ConvertQXFileHeaderByteOrder(const void* source, QXFileHeader* destination) {
  if (!source || !destination) return -1;
  // Work on a private copy so that an unaligned or overlapping source is fine.
  unsigned char wire[QX_FILE_HEADER_SIZE];
  std::memcpy(wire, source, sizeof wire);

  // Starts uninitialised: a field added to QXFileHeader needs its own line below, or indeterminate
  // bytes reach the destination.
  QXFileHeader h;
  // The host struct's offsets also locate the fields in the wire bytes, so its layout must stay
  // that of the wire record.
  h.h_version = be32At(wire, offsetof(QXFileHeader, h_version));
  h.h_aux4 = be32At(wire, offsetof(QXFileHeader, h_aux4));
  h.h_nlink = be32At(wire, offsetof(QXFileHeader, h_nlink));
  h.h_namelen = be32At(wire, offsetof(QXFileHeader, h_namelen));
  h.h_mode = be64At(wire, offsetof(QXFileHeader, h_mode));
  h.h_uid = be64At(wire, offsetof(QXFileHeader, h_uid));
  h.h_gid = be64At(wire, offsetof(QXFileHeader, h_gid));
  h.h_aux40 = be32At(wire, offsetof(QXFileHeader, h_aux40));
  h.h_dev = be32At(wire, offsetof(QXFileHeader, h_dev));
  h.h_attributes = be64At(wire, offsetof(QXFileHeader, h_attributes));
  h.h_size = be64At(wire, offsetof(QXFileHeader, h_size));
  h.h_mtime = be64At(wire, offsetof(QXFileHeader, h_mtime));
  h.h_ctime = be64At(wire, offsetof(QXFileHeader, h_ctime));
  h.h_offset = be64At(wire, offsetof(QXFileHeader, h_offset));
  h.h_aux88 = be64At(wire, offsetof(QXFileHeader, h_aux88));
  h.h_aux96 = be32At(wire, offsetof(QXFileHeader, h_aux96));
  h.h_aux100 = be32At(wire, offsetof(QXFileHeader, h_aux100));
  h.h_inodeHigh = be32At(wire, offsetof(QXFileHeader, h_inodeHigh));
  h.h_flags = be32At(wire, offsetof(QXFileHeader, h_flags));
  h.h_rdev = be32At(wire, offsetof(QXFileHeader, h_rdev));
  h.h_inodeLow = be32At(wire, offsetof(QXFileHeader, h_inodeLow));
  std::memcpy(h.h_hfs, wire + offsetof(QXFileHeader, h_hfs), sizeof h.h_hfs);
  h.h_atime = be32At(wire, offsetof(QXFileHeader, h_atime));
  h.h_osType = be32At(wire, offsetof(QXFileHeader, h_osType));
  // The name up to its first NUL, at most 1027 characters, the rest zero.
  const char* name = reinterpret_cast<const char*>(wire) + QX_FILE_HEADER_NAME_OFFSET;
  const std::size_t length = strnlen(name, sizeof h.h_filename - 1);
  std::memset(h.h_filename, 0, sizeof h.h_filename);
  std::memcpy(h.h_filename, name, length);
  std::memcpy(destination, &h, sizeof h);
  return 0;
}

int QXFileHeaderVersionFix(QXFileHeader* header) {
  if (!header) return -1;
  // Must come before the strlen below, which could otherwise run past the array.
  header->h_filename[sizeof header->h_filename - 1] = '\0';
  if (header->h_namelen == 0) {
    // The count includes the NUL: "a/b" gives 4, an empty name 1, so a second call changes
    // nothing.
    header->h_namelen = static_cast<uint32_t>(std::strlen(header->h_filename) + 1);
  }
  return 0;
}
