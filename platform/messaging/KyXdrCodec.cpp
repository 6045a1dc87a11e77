/*
 * Translates between in-memory records and XDR message bodies by walking the field lists of the
 * field table. encode() runs an Encoder twice over the same record, first to count bytes and then
 * to write them into a buffer of that size. decode() runs a Decoder that fills a scratch record,
 * puts texts and arrays into a store, and hands the result to the buffer at the end. Both
 * directions move runs of numbers in one piece and fall back to one field at a time. Failures come
 * back as false with a reason in `why`, which gets the message name as a prefix.
 */
#include "messaging/KyXdrCodec.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "messaging/kysDatabuf_v2.h"

namespace {

// Rounds up to the next multiple of 4, since XDR fills opaque data to whole words: 5 becomes 8,
// while 0 and 8 stay as they are.
constexpr std::size_t pad4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// Records are read and written through memcpy: a record lent by a caller may sit at any address.
template <typename T>
T readAt(const char* record, std::size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}
// The type T alone decides how many bytes are stored, so a caller must pass a value exactly as
// wide as the field, or neighbouring fields are overwritten.
template <typename T>
void writeAt(char* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// The bytes a fixed-size number takes on the wire, 0 for every other kind.
std::size_t numberBytes(FSRFieldKind kind) {
  switch (kind) {
    case FSRFieldKind::U64:
    case FSRFieldKind::I64:
      return 8;
    case FSRFieldKind::U32:
    case FSRFieldKind::I32:
      return 4;
    default:
      return 0;
  }
}

// The run of fixed-size numbers among `fields` from `first` on: how many, and their wire bytes.
std::size_t numberRun(const std::vector<FSRFieldSpec>& fields, std::size_t first,
                      std::size_t& bytes) {
  std::size_t last = first;
  bytes = 0;
  for (; last < fields.size(); ++last) {
    const std::size_t n = numberBytes(fields[last].kind);
    if (n == 0) break;
    bytes += n;
  }
  return last - first;
}

// XDR words in place, as xdr_uint32_t and xdr_uint64_t put and get them: big-endian, the high
// word of a 64-bit number first.
void putWord(char* at, uint32_t value) {
  const uint32_t wire = htonl(value);
  std::memcpy(at, &wire, sizeof wire);
}
uint32_t getWord(const char* at) {
  uint32_t wire;
  std::memcpy(&wire, at, sizeof wire);
  return ntohl(wire);
}

std::string fieldName(const FSRRecordSpec& spec, const FSRFieldSpec& field) {
  return std::string(spec.name) + "." + field.name;
}

// One pass over a record for encoding: counts the body bytes in `size` and, when `xdrs` is not
// null, writes them. The first pass sizes the body, the second writes it into a buffer of that
// size, so an encode allocates once. `declared` is the buffer's length (bounds a variable part).
class Encoder {
 public:
  Encoder(XDR* xdrs, unsigned long declared) : m_xdrs(xdrs), m_declared(declared) {}

  // Nested array elements come through here too, with `topLevel` false, so m_size keeps adding up
  // over the whole body and not per record.
  bool record(const FSRRecordSpec& spec, const char* rec, bool topLevel, std::string& why) {
    const std::vector<FSRFieldSpec>& fields = spec.fields;
    for (std::size_t i = 0; i < fields.size();) {
      // While writing (the sizing pass has found the body within the limit), a run of numbers
      // goes into the body in one piece, and so does a text.
      if (m_xdrs != nullptr) {
        const std::size_t taken = putInline(fields, i, rec);
        if (taken != 0) {
          i += taken;
          continue;
        }
      }
      if (!this->field(spec, fields[i], rec, topLevel, why)) return false;
      // Checked after each field, also inside array elements, so a huge array count stops soon
      // after the limit is passed and does not run to its end.
      if (m_size > KyXdrCodec::kMaxBodyLength) {
        why = "body exceeds the limit of " + std::to_string(KyXdrCodec::kMaxBodyLength) +
              " bytes at " + fieldName(spec, fields[i]);
        return false;
      }
      ++i;
    }
    return true;
  }

  std::size_t size() const { return m_size; }

 private:
  bool field(const FSRRecordSpec& spec, const FSRFieldSpec& field, const char* rec, bool topLevel,
             std::string& why) {
    switch (field.kind) {
      case FSRFieldKind::U64: {
        uint64_t v = readAt<uint64_t>(rec, field.offset);
        m_size += 8;
        // With a null stream the XDR call is skipped and the step counts as done, so the sizing
        // pass adds the same byte counts without writing. The other kinds work the same way.
        return put(m_xdrs == nullptr || xdr_uint64_t(m_xdrs, &v), spec, field, why);
      }
      case FSRFieldKind::I64: {
        int64_t v = readAt<int64_t>(rec, field.offset);
        m_size += 8;
        return put(m_xdrs == nullptr || xdr_int64_t(m_xdrs, &v), spec, field, why);
      }
      case FSRFieldKind::U32: {
        uint32_t v = readAt<uint32_t>(rec, field.offset);
        m_size += 4;
        return put(m_xdrs == nullptr || xdr_uint32_t(m_xdrs, &v), spec, field, why);
      }
      case FSRFieldKind::I32: {
        int32_t v = readAt<int32_t>(rec, field.offset);
        m_size += 4;
        return put(m_xdrs == nullptr || xdr_int32_t(m_xdrs, &v), spec, field, why);
      }
      case FSRFieldKind::Text: {
        const char* text = readAt<const char*>(rec, field.offset);
        uint32_t present = text != nullptr ? 1 : 0;
        // The flag word keeps a null text apart from an empty one: null takes 4 bytes, "" takes 8
        // (flag and length), and "abc" takes 12 with its padding.
        m_size += 4;
        if (m_xdrs != nullptr && !xdr_uint32_t(m_xdrs, &present))
          return put(false, spec, field, why);
        if (text == nullptr) return true;
        // Scanning one byte past the limit is enough to tell a text of exactly the allowed length
        // from a longer one, without walking the rest of a very long text.
        const std::size_t length = strnlen(text, KyXdrCodec::kMaxBodyLength + 1);
        if (length > KyXdrCodec::kMaxBodyLength) {
          why = "text of " + fieldName(spec, field) + " exceeds the body limit";
          return false;
        }
        uint32_t length32 = static_cast<uint32_t>(length);
        m_size += 4 + pad4(length);
        return put(m_xdrs == nullptr || (xdr_uint32_t(m_xdrs, &length32) &&
                                         xdr_opaque(m_xdrs, const_cast<char*>(text), length32)),
                   spec, field, why);
      }
      case FSRFieldKind::Chars:
        // The length comes from the table, not from a terminator, so the whole array travels: 10
        // chars take 12 bytes on the wire.
        m_size += pad4(field.length);
        // The const_cast is needed because XDR routines take a writable pointer for both
        // directions; when encoding they only read through it.
        return put(m_xdrs == nullptr || xdr_opaque(m_xdrs, const_cast<char*>(rec + field.offset),
                                                   static_cast<u_int>(field.length)),
                   spec, field, why);
      case FSRFieldKind::Array: {
        uint32_t count = readAt<uint32_t>(rec, field.countOffset);
        const char* entries = readAt<const char*>(rec, field.offset);
        // A null pointer is accepted when the count is 0; the array then travels as a lone count
        // word.
        if (count != 0 && entries == nullptr) {
          why = fieldName(spec, field) + " is null with a count of " + std::to_string(count);
          return false;
        }
        m_size += 4;
        if (m_xdrs != nullptr && !xdr_uint32_t(m_xdrs, &count)) return put(false, spec, field, why);
        for (uint32_t i = 0; i < count; ++i) {
          // Elements lie `size` bytes apart in memory, whatever their encoded length. Passing
          // false makes a Bytes field inside an element fail, because the declared buffer length
          // says nothing about memory behind an element.
          if (!record(*field.element, entries + static_cast<std::size_t>(i) * field.element->size,
                      false, why)) {
            return false;
          }
        }
        return true;
      }
      case FSRFieldKind::Bytes: {
        uint32_t length = readAt<uint32_t>(rec, field.countOffset);
        // The sum is taken in 64 bits so that a length near the 32-bit maximum cannot wrap. With
        // offset 24 and a length of 10 the buffer must declare at least 34 bytes.
        if (!topLevel || static_cast<uint64_t>(field.offset) + length > m_declared) {
          why = "variable part of " + std::to_string(length) + " bytes of " + spec.name +
                " lies outside the buffer's " + std::to_string(m_declared) + " bytes";
          return false;
        }
        m_size += 4 + pad4(length);
        return put(m_xdrs == nullptr ||
                       (xdr_uint32_t(m_xdrs, &length) &&
                        xdr_opaque(m_xdrs, const_cast<char*>(rec + field.offset), length)),
                   spec, field, why);
      }
    }
    // Each known kind returns from the switch, so only a value outside the enum gets here.
    why = "unknown field kind in " + fieldName(spec, field);
    return false;
  }

  // Writes the run of numbers at `fields[first]`, or the text there, straight into the stream's
  // bytes; returns the fields written, 0 when there is neither or the stream lends no room (the
  // field is then written by field()).
  std::size_t putInline(const std::vector<FSRFieldSpec>& fields, std::size_t first,
                        const char* rec) {
    std::size_t bytes = 0;
    const std::size_t count = numberRun(fields, first, bytes);
    if (count != 0) {
      char* at = reinterpret_cast<char*>(xdr_inline(m_xdrs, static_cast<u_int>(bytes)));
      // Nothing has been written or counted yet at this point, so field() can take over from the
      // same position.
      if (at == nullptr) return 0;
      for (std::size_t i = first; i < first + count; ++i) {
        const FSRFieldSpec& field = fields[i];
        if (numberBytes(field.kind) == 8) {
          // Signed numbers are read as unsigned here. Only the bit pattern matters, and XDR sends
          // two's complement, so an I64 of -1 goes out as eight 0xFF bytes.
          const uint64_t v = readAt<uint64_t>(rec, field.offset);
          putWord(at, static_cast<uint32_t>(v >> 32));
          putWord(at + 4, static_cast<uint32_t>(v));
          at += 8;
        } else {
          putWord(at, readAt<uint32_t>(rec, field.offset));
          at += 4;
        }
      }
      m_size += bytes;
      return count;
    }
    const FSRFieldSpec& field = fields[first];
    if (field.kind != FSRFieldKind::Text) return 0;
    const char* text = readAt<const char*>(rec, field.offset);
    const std::size_t length = text == nullptr ? 0 : strnlen(text, KyXdrCodec::kMaxBodyLength + 1);
    // Left to field(), which finds the same excess and sets the error text.
    if (length > KyXdrCodec::kMaxBodyLength) return 0;
    // Flag, length and padded text: "abc" gives 8 + 4 = 12, as in field().
    const std::size_t total = text == nullptr ? 4 : 8 + pad4(length);
    char* at = reinterpret_cast<char*>(xdr_inline(m_xdrs, static_cast<u_int>(total)));
    if (at == nullptr) return 0;
    putWord(at, text != nullptr ? 1 : 0);
    if (text != nullptr) {
      putWord(at + 4, static_cast<uint32_t>(length));
      std::memcpy(at + 8, text, length);
      std::memset(at + 8 + length, 0, pad4(length) - length);  // xdr_opaque pads with zeros
    }
    m_size += total;
    return 1;
  }

  // Hands `ok` back so that callers can return it directly, and touches `why` only on failure.
  static bool put(bool ok, const FSRRecordSpec& spec, const FSRFieldSpec& field, std::string& why) {
    if (!ok) why = "XDR encoding failed at " + fieldName(spec, field);
    return ok;
  }

  XDR* m_xdrs;               // where the bytes go, null while sizing
  unsigned long m_declared;  // the buffer's declared length
  std::size_t m_size = 0;    // body bytes so far
};

// Decodes a record's fields from an XDR stream over a body of `length` bytes.
class Decoder {
 public:
  Decoder(XDR* xdrs, std::size_t length, KyDecodedStore& store)
      : m_xdrs(xdrs), m_length(length), m_store(store) {}

  // `variable` receives the variable part of a top-level record (null below the top level).
  bool record(const FSRRecordSpec& spec, char* rec, std::vector<char>* variable, std::string& why) {
    const std::vector<FSRFieldSpec>& fields = spec.fields;
    for (std::size_t i = 0; i < fields.size();) {
      // A run of numbers is read from the body in one piece; field by field (which says where a
      // body is cut short) when the body does not hold the whole run.
      const std::size_t taken = getNumbers(fields, i, rec);
      if (taken != 0) {
        i += taken;
        continue;
      }
      if (!this->field(spec, fields[i], rec, variable, why)) return false;
      ++i;
    }
    return true;
  }

 private:
  // The stream position counts from the start of the body, so the difference is what has not been
  // consumed yet.
  std::size_t remaining() const { return m_length - xdr_getpos(m_xdrs); }

  // Reads the run of numbers at `fields[first]` straight from the stream's bytes; returns the
  // fields read, 0 when there is no run there or the body does not hold it whole.
  std::size_t getNumbers(const std::vector<FSRFieldSpec>& fields, std::size_t first, char* rec) {
    std::size_t bytes = 0;
    const std::size_t count = numberRun(fields, first, bytes);
    if (count == 0) return 0;
    const char* at = reinterpret_cast<const char*>(xdr_inline(m_xdrs, static_cast<u_int>(bytes)));
    // A refused request does not move the stream, so field() reads the same numbers again one by
    // one and can name the one that is cut off.
    if (at == nullptr) return 0;
    for (std::size_t i = first; i < first + count; ++i) {
      const FSRFieldSpec& field = fields[i];
      if (numberBytes(field.kind) == 8) {
        // Stored as unsigned for signed fields too; the bytes are the same. Words 1 and 2 give
        // 0x0000000100000002.
        writeAt(rec, field.offset, uint64_t{getWord(at)} << 32 | getWord(at + 4));
        at += 8;
      } else {
        writeAt(rec, field.offset, getWord(at));
        at += 4;
      }
    }
    return count;
  }

  // Returns false in each case, so a caller can set the reason and leave in one statement.
  bool truncated(const FSRRecordSpec& spec, const FSRFieldSpec& field, std::string& why) {
    why = "body truncated at " + fieldName(spec, field);
    return false;
  }

  bool field(const FSRRecordSpec& spec, const FSRFieldSpec& field, char* rec,
             std::vector<char>* variable, std::string& why) {
    switch (field.kind) {
      case FSRFieldKind::U64: {
        uint64_t v = 0;
        if (!xdr_uint64_t(m_xdrs, &v)) return truncated(spec, field, why);
        writeAt(rec, field.offset, v);
        return true;
      }
      case FSRFieldKind::I64: {
        int64_t v = 0;
        if (!xdr_int64_t(m_xdrs, &v)) return truncated(spec, field, why);
        writeAt(rec, field.offset, v);
        return true;
      }
      case FSRFieldKind::U32: {
        uint32_t v = 0;
        if (!xdr_uint32_t(m_xdrs, &v)) return truncated(spec, field, why);
        writeAt(rec, field.offset, v);
        return true;
      }
      case FSRFieldKind::I32: {
        int32_t v = 0;
        if (!xdr_int32_t(m_xdrs, &v)) return truncated(spec, field, why);
        writeAt(rec, field.offset, v);
        return true;
      }
      case FSRFieldKind::Text: {
        uint32_t present = 0;
        if (!xdr_uint32_t(m_xdrs, &present)) return truncated(spec, field, why);
        // The flag must be exactly 0 or 1; another nonzero value is refused and not taken as
        // "present".
        if (present > 1) {
          why = "bad presence flag " + std::to_string(present) + " at " + fieldName(spec, field);
          return false;
        }
        if (present == 0) {
          // T is spelled out because a bare nullptr would deduce std::nullptr_t and not a char
          // pointer.
          writeAt<char*>(rec, field.offset, nullptr);
          return true;
        }
        uint32_t length = 0;
        if (!xdr_uint32_t(m_xdrs, &length)) return truncated(spec, field, why);
        // Compared before allocating, so a large length in a short body costs no memory. The
        // padding counts as well: a text of 5 bytes needs 8, and is refused when 6 remain.
        if (pad4(length) > remaining()) {
          why = "text of " + std::to_string(length) + " bytes at " + fieldName(spec, field) +
                " runs past the body";
          return false;
        }
        // One byte more than the wire length, for the terminator, which XDR does not carry.
        char* text = m_store.allocate(static_cast<std::size_t>(length) + 1);
        if (!xdr_opaque(m_xdrs, text, length)) return truncated(spec, field, why);
        text[length] = '\0';
        writeAt<char*>(rec, field.offset, text);
        return true;
      }
      case FSRFieldKind::Chars:
        if (!xdr_opaque(m_xdrs, rec + field.offset, static_cast<u_int>(field.length))) {
          return truncated(spec, field, why);
        }
        return true;
      case FSRFieldKind::Array: {
        uint32_t count = 0;
        if (!xdr_uint32_t(m_xdrs, &count)) return truncated(spec, field, why);
        const FSRRecordSpec& element = *field.element;
        // Checked before anything is allocated: a count cannot promise more entries than the
        // rest of the body could hold.
        if (static_cast<uint64_t>(count) * KyXdrCodec::minimumEncodedSize(element) > remaining()) {
          why = "array count " + std::to_string(count) + " at " + fieldName(spec, field) +
                " runs past the body";
          return false;
        }
        // An empty array becomes a null pointer with count 0, which the Encoder accepts in turn.
        // Otherwise the entries form one contiguous block, as the Encoder expects to find them.
        char* entries = count == 0 ? nullptr : m_store.allocate(count * element.size);
        for (uint32_t i = 0; i < count; ++i) {
          if (!record(element, entries + static_cast<std::size_t>(i) * element.size, nullptr,
                      why)) {
            return false;
          }
        }
        // The count field has no entry of its own in the field list, so it has to be filled in
        // here, next to the pointer.
        writeAt(rec, field.countOffset, count);
        writeAt<char*>(rec, field.offset, entries);
        return true;
      }
      case FSRFieldKind::Bytes: {
        uint32_t length = 0;
        if (!xdr_uint32_t(m_xdrs, &length)) return truncated(spec, field, why);
        // Mirrors the Encoder, which refuses a variable part below the top level.
        if (variable == nullptr) {
          why = "variable part below the top level at " + fieldName(spec, field);
          return false;
        }
        if (pad4(length) > remaining()) {
          why = "variable part of " + std::to_string(length) + " bytes at " +
                fieldName(spec, field) + " runs past the body";
          return false;
        }
        variable->resize(length);
        if (!xdr_opaque(m_xdrs, variable->data(), length)) return truncated(spec, field, why);
        // Only the length goes into the record; the bytes wait in `variable` until decode() places
        // them behind the fixed part.
        writeAt(rec, field.countOffset, length);
        return true;
      }
    }
    why = "unknown field kind in " + fieldName(spec, field);
    return false;
  }

  XDR* m_xdrs;              // the stream over the body
  std::size_t m_length;     // body length
  KyDecodedStore& m_store;  // where texts and arrays go
};

}  // namespace

// Adds up the smallest encoding of each field, with texts absent and arrays and variable parts
// empty: U64, Chars of 10 and Text give 8 + 12 + 4 = 24. The Decoder divides no space by it but
// multiplies it by an array count, so it must never exceed what a real element can take, or valid
// arrays would be refused. It does not descend into element records.
std::size_t KyXdrCodec::minimumEncodedSize(const FSRRecordSpec& spec) {
  std::size_t size = 0;
  for (const FSRFieldSpec& field : spec.fields) {
    switch (field.kind) {
      case FSRFieldKind::U64:
      case FSRFieldKind::I64:
        size += 8;
        break;
      case FSRFieldKind::Chars:
        size += pad4(field.length);
        break;
      default:  // 32-bit values, a text's presence flag, an array's or a variable part's count
        size += 4;
        break;
    }
  }
  return size;
}

bool KyXdrCodec::encode(const FSRMessageSpec& spec, const kysDatabuf* buffer,
                        std::vector<char>& out, std::string& why) {
  // Cleared first, so that the error returns below leave no bytes of an earlier message behind.
  out.clear();
  const std::string where = std::string(spec.name) + ": ";
  switch (spec.body) {
    case FSRBodyKind::None:
      return true;
    case FSRBodyKind::Raw: {
      // For a raw message a missing buffer and a valid length of 0 both mean an empty body, which
      // is a success; a record message without a buffer is an error.
      const unsigned long length = buffer != nullptr ? buffer->getValidLen() : 0;
      if (length == 0) return true;
      if (buffer->getDataBuffer() == nullptr) {
        why = where + "buffer declares " + std::to_string(length) + " bytes but has no data";
        return false;
      }
      if (length > kMaxBodyLength) {
        why = where + "body of " + std::to_string(length) + " bytes exceeds the limit of " +
              std::to_string(kMaxBodyLength) + " bytes";
        return false;
      }
      out.assign(buffer->getDataBuffer(), buffer->getDataBuffer() + length);
      return true;
    }
    case FSRBodyKind::Record:
      break;
  }
  if (buffer == nullptr || buffer->getDataBuffer() == nullptr) {
    why = where + "no " + spec.record->name + " record to send";
    return false;
  }
  const char* rec = buffer->getDataBuffer();
  // The sizing pass also does the checks on limits, null arrays and the variable part, so a bad
  // record is refused before `out` grows.
  Encoder sizing(nullptr, buffer->getValidLen());
  if (!sizing.record(*spec.record, rec, true, why)) {
    why = where + why;
    return false;
  }
  try {
    out.resize(sizing.size());
  } catch (const std::bad_alloc&) {
    why = where + "out of memory for a body of " + std::to_string(sizing.size()) + " bytes";
    return false;
  }
  XDR xdrs;
  // The cast to u_int relies on the sizing pass having held the size to the limit.
  xdrmem_create(&xdrs, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
  Encoder writing(&xdrs, buffer->getValidLen());
  const bool ok = writing.record(*spec.record, rec, true, why);
  // The stream must end exactly at the end of the buffer. If a text or count in the record changed
  // between the passes, the body would otherwise carry stray bytes at its end.
  const bool exact = ok && xdr_getpos(&xdrs) == out.size();
  xdr_destroy(&xdrs);
  if (!exact) {
    if (ok) why = "encoded size does not match the sizing pass";
    why = where + why;
    out.clear();
    return false;
  }
  return true;
}

bool KyXdrCodec::decode(const FSRMessageSpec& spec, const char* body, std::size_t length,
                        kysDatabuf_v2* buffer, std::string& why) {
  const std::string where = std::string(spec.name) + ": ";
  if (buffer == nullptr) {
    why = where + "no buffer to decode into";
    return false;
  }
  if (length > kMaxBodyLength) {
    why = where + "body of " + std::to_string(length) + " bytes exceeds the limit of " +
          std::to_string(kMaxBodyLength) + " bytes";
    return false;
  }
  char* external = buffer->getExternalBuffer();
  // Without lent storage the length counts as 0, so the size comparisons below pick the store and
  // never copy to a null pointer.
  const unsigned long externalLength = external != nullptr ? buffer->getExternalLen() : 0;
  // setDecoded comes last on each path, so an allocation that throws earlier leaves the buffer's
  // decoded state unset by this call.
  try {
    switch (spec.body) {
      case FSRBodyKind::None:
        if (length != 0) {
          why = where + "message carries no body but " + std::to_string(length) + " bytes came";
          return false;
        }
        buffer->setDecoded(external, 0, nullptr);
        return true;
      case FSRBodyKind::Raw: {
        if (length == 0) {
          buffer->setDecoded(external, 0, nullptr);
          return true;
        }
        if (length <= externalLength) {
          std::memcpy(external, body, length);
          buffer->setDecoded(external, length, nullptr);
          return true;
        }
        auto store = std::make_shared<KyDecodedStore>();
        char* data = store->allocate(length);
        std::memcpy(data, body, length);
        buffer->setDecoded(data, length, std::move(store));
        return true;
      }
      case FSRBodyKind::Record:
        break;
    }
    const FSRRecordSpec& record = *spec.record;
    auto store = std::make_shared<KyDecodedStore>();
    // The fixed part is decoded aside and copied into place once its full size (with any
    // variable part) is known, so a failed decode leaves the lent storage untouched.
    std::unique_ptr<uint64_t[]> fixed(new uint64_t[(record.size + 7) / 8]());
    std::vector<char> variable;
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body), static_cast<u_int>(length), XDR_DECODE);
    Decoder decoder(&xdrs, length, *store);
    bool ok = decoder.record(record, reinterpret_cast<char*>(fixed.get()), &variable, why);
    const std::size_t used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    // Leftover bytes are an error, since they mean that the body and the field list disagree about
    // the layout.
    if (ok && used != length) {
      why = std::to_string(length - used) + " bytes left after the " + record.name + " record";
      ok = false;
    }
    if (!ok) {
      why = where + why;
      return false;
    }
    const std::size_t total = record.size + variable.size();
    // Fixed and variable part must fit together: a record of 40 bytes with 10 variable bytes goes
    // into lent storage of 64 bytes, but into the store when only 48 are lent.
    char* target = total <= externalLength ? external : store->allocate(total);
    std::memcpy(target, fixed.get(), record.size);
    // The variable part lands at `record.size`, while the Encoder reads it at the field's offset;
    // the table must give both the same value for a record to survive the round trip.
    if (!variable.empty()) std::memcpy(target + record.size, variable.data(), variable.size());
    // The store goes along even when the record sits in lent storage, because its text and array
    // pointers point into the store.
    buffer->setDecoded(target, total, std::move(store));
    return true;
  } catch (const std::bad_alloc&) {
    why = where + "out of memory while decoding a body of " + std::to_string(length) + " bytes";
    return false;
  }
}
