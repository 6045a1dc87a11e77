// The field table of the messaging layer: for every message type, what its frame body holds and,
// for a record, the record's fields in wire order.
//
// A field names its place in the in-memory record (offset) and its kind; the XDR codec
// (KyXdrCodec) walks the list to encode a record or to decode one. Arrays and variable parts name
// the 32-bit count field that goes with them; that count is not a field of its own on the wire,
// it travels as the XDR length of the array or opaque. Padding is not on the wire.
// docs/messaging.md shows the table in full.
#ifndef KY_PLATFORM_MESSAGING_FSRFIELDTABLE_H
#define KY_PLATFORM_MESSAGING_FSRFIELDTABLE_H

#include <cstddef>
#include <vector>

enum class FSRFieldKind {
  U64,    // unsigned 64-bit number: XDR unsigned hyper
  I64,    // signed 64-bit number: XDR hyper
  U32,    // unsigned 32-bit number: XDR unsigned int
  I32,    // signed 32-bit number: XDR int
  Text,   // char*, NUL-terminated or null: XDR optional string (bool present, then string)
  Chars,  // fixed char array of `length` bytes: XDR fixed-length opaque
  Array,  // pointer to `count` contiguous `element` records, count (u32) at `countOffset`:
          // XDR variable-length array (count, then each element's fields)
  Bytes,  // variable part that follows the record in memory, its length (u32) at `countOffset`:
          // XDR variable-length opaque; only the last field of a top-level record
};

struct FSRRecordSpec;

struct FSRFieldSpec {
  const char* name;                        // field name, for error texts and the docs
  FSRFieldKind kind;                       // how the field is stored and encoded
  std::size_t offset;                      // byte offset in the record
  std::size_t length = 0;                  // Chars: bytes of the array
  std::size_t countOffset = 0;             // Array, Bytes: offset of the u32 count
  const FSRRecordSpec* element = nullptr;  // Array: the element record
};

struct FSRRecordSpec {
  const char* name;                  // the record's type name ("FSRSeekArchive")
  std::size_t size;                  // size of the record in memory (fixed part)
  std::vector<FSRFieldSpec> fields;  // in wire order
};

enum class FSRBodyKind {
  None,    // no body: a frame of length 0; a buffer passed to send is not read
  Record,  // one record, XDR-encoded by its fields
  Raw,     // the buffer's bytes unchanged
};

struct FSRMessageSpec {
  unsigned long type;           // message type id (0x180000nn)
  const char* name;             // name used in log lines ("FSR_MSG_OPEN_ARCHIVE")
  FSRBodyKind body;             // what the frame body holds
  const FSRRecordSpec* record;  // Record: the record; null otherwise
};

class FSRFieldTable {
 public:
  // The entry of `type`, or null for a type the layer does not know. Any thread.
  static const FSRMessageSpec* find(unsigned long type);
  // Every entry, in type order. Any thread.
  static const std::vector<FSRMessageSpec>& all();
};

#endif  // KY_PLATFORM_MESSAGING_FSRFIELDTABLE_H
