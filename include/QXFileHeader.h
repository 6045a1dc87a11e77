// QXFileHeader: the fixed 1160-byte item header that opens every backed-up item.
//
// On the wire (the payload of a PL_FS_HDR buffer) every field wider than a byte is big-endian;
// once converted the record is in host order. The layout is the archive format itself, so the
// offsets are pinned below: a change to a field type breaks every archive ever written.
// Header-only, because the archive reader stand-in (platform/archive), the storage server and
// the archive writer use the record as well as the restore library.
#pragma once

#include <cstddef>
#include <cstdint>

struct QXFileHeader {
  // Numbers 0 and the name empty; the rest of the name is left as it is, as the readers of the
  // record only look up to the first NUL.
  QXFileHeader()
      : h_version(0),
        h_aux4(0),
        h_nlink(0),
        h_namelen(0),
        h_mode(0),
        h_uid(0),
        h_gid(0),
        h_aux40(0),
        h_dev(0),
        h_attributes(0),
        h_size(0),
        h_mtime(0),
        h_ctime(0),
        h_offset(0),
        h_aux88(0),
        h_aux96(0),
        h_aux100(0),
        h_inodeHigh(0),
        h_flags(0),
        h_rdev(0),
        h_inodeLow(0),
        h_hfs{0, 0, 0, 0},
        h_atime(0),
        h_osType(0) {
    h_filename[0] = '\0';
  }

  uint32_t h_version;     // header version; 1 makes the h_hfs bytes one 32-bit word
  uint32_t h_aux4;        // carried, not interpreted
  uint32_t h_nlink;       // link count of the source item
  uint32_t h_namelen;     // size of h_filename including its NUL
  uint64_t h_mode;        // st_mode form: type (mask 0xF000) and permission bits
  uint64_t h_uid;         // owner user id
  uint64_t h_gid;         // owner group id
  uint32_t h_aux40;       // carried, not interpreted
  uint32_t h_dev;         // device of the source item (hard-link identity with the inode)
  uint64_t h_attributes;  // attribute bits (bit 45 Oracle element, bit 57 stub, ...)
  uint64_t h_size;        // size of the item's data in bytes
  uint64_t h_mtime;       // modification time, seconds since 1970
  uint64_t h_ctime;       // change time, seconds since 1970
  uint64_t h_offset;      // extent items: offset of the extent; HFS items: data-fork size
  uint64_t h_aux88;       // carried, not interpreted
  uint32_t h_aux96;       // carried, not interpreted
  uint32_t h_aux100;      // carried, not interpreted
  uint32_t h_inodeHigh;   // high 32 bits of the source inode number
  uint32_t h_flags;       // item flags (0x4 stub, 0x20 long path, 0x2000/0x4000 extents, ...)
  uint32_t h_rdev;        // device number of a backed-up device node
  uint32_t h_inodeLow;    // low 32 bits of the source inode number
  uint8_t h_hfs[4];       // never byte-swapped; non-zero marks an HFS item
  uint32_t h_atime;       // access time, seconds since 1970
  uint32_t h_osType;      // operating-system type of the backed-up client
  char h_filename[1028];  // source path, NUL-terminated
};

// Size of the record and of the part before the name.
constexpr std::size_t QX_FILE_HEADER_SIZE = 1160;
constexpr std::size_t QX_FILE_HEADER_NAME_OFFSET = 132;
constexpr std::size_t QX_FILE_HEADER_NAME_SIZE = 1028;

static_assert(sizeof(QXFileHeader) == QX_FILE_HEADER_SIZE, "QXFileHeader must be 1160 bytes");
static_assert(offsetof(QXFileHeader, h_version) == 0, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_aux4) == 4, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_nlink) == 8, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_namelen) == 12, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_mode) == 16, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_uid) == 24, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_gid) == 32, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_aux40) == 40, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_dev) == 44, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_attributes) == 48, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_size) == 56, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_mtime) == 64, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_ctime) == 72, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_offset) == 80, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_aux88) == 88, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_aux96) == 96, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_aux100) == 100, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_inodeHigh) == 104, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_flags) == 108, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_rdev) == 112, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_inodeLow) == 116, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_hfs) == 120, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_atime) == 124, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_osType) == 128, "QXFileHeader layout");
static_assert(offsetof(QXFileHeader, h_filename) == QX_FILE_HEADER_NAME_OFFSET,
              "QXFileHeader layout");
