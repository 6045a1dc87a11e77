// FSRPreHeader: what a PL_FS_PREHDR buffer tells the reader thread about the item that follows
// (hard-link group role, stub copies, link id), in host order.
//
// Wire form of the PL_FS_PREHDR payload: u32 flags, u32 link id (both big-endian), then the
// NUL-terminated name. At most FSR_PREHDR_NAME_MAX characters of the name are kept, so the last
// four bytes of the record are always 0. Header-only: the archive writer builds the wire form
// from the same constants.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag bits of the pre-header.
constexpr uint32_t FSR_PREHDR_LINKID_VALID = 0x1;   // the link id is the item's version
constexpr uint32_t FSR_PREHDR_HARDLINK = 0x2;       // member of a hard-link group (alone: a member)
constexpr uint32_t FSR_PREHDR_LEADER = 0x4;         // with 0x2 or 0x8: leads a new group
constexpr uint32_t FSR_PREHDR_STUB_COPY = 0x8;      // a copy of a stub; with 0x4 leads stub copies
constexpr uint32_t FSR_PREHDR_STUB_NO_DATA = 0x10;  // a stub restored without data
constexpr uint32_t FSR_PREHDR_VALLOW_LAST = 0x80;   // Vallow sync restore: the last file

// Bytes before the name in the wire payload, and the longest name kept in the record.
constexpr std::size_t FSR_PREHDR_WIRE_FIXED = 8;
constexpr std::size_t FSR_PREHDR_NAME_MAX = 1024;

struct FSRPreHeader {
  uint32_t flags;   // FSR_PREHDR_* bits, host order
  uint32_t linkId;  // link id, host order
  char name[1028];  // link name, NUL-terminated, at most FSR_PREHDR_NAME_MAX characters
};

static_assert(sizeof(FSRPreHeader) == 1036, "FSRPreHeader must be 1036 bytes");
static_assert(offsetof(FSRPreHeader, flags) == 0, "FSRPreHeader layout");
static_assert(offsetof(FSRPreHeader, linkId) == 4, "FSRPreHeader layout");
static_assert(offsetof(FSRPreHeader, name) == 8, "FSRPreHeader layout");
