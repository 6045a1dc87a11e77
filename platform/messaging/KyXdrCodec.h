// XDR encoding and decoding of frame bodies by the field table (FSRFieldTable).
//
// Encoding reads the record that a buffer points at field by field and writes XDR (RFC 4506)
// through libtirpc's xdrmem; decoding does the reverse into storage that the buffer lends or
// that a KyDecodedStore owns. A run of numbers (and, when writing, a text) is moved through the
// stream's own bytes (xdr_inline) in one piece, as the xdr_* calls would move it field by field.
// Decoding trusts nothing: every count and length is checked against the bytes left in the body
// before anything is allocated, and a body must be used up exactly. Neither direction keeps state;
// any thread.
#ifndef KY_PLATFORM_MESSAGING_KYXDRCODEC_H
#define KY_PLATFORM_MESSAGING_KYXDRCODEC_H

#include <cstddef>
#include <string>
#include <vector>

#include "messaging/FSRFieldTable.h"

class kysDatabuf;
class kysDatabuf_v2;

class KyXdrCodec {
 public:
  // The largest frame body, sent or received.
  static constexpr std::size_t kMaxBodyLength = std::size_t{16} * 1024 * 1024;

  // Encodes the body of a message of `spec` from `buffer` (may be null for a message without a
  // body) into `out`. For a record, the buffer must point at a whole record of the message's
  // type; its declared length is not a bound of the record (senders declare shorter lengths),
  // except that a variable part must lie within it. Raw bodies are the buffer's bytes. Returns
  // false with the reason in `why` (no record, a null array, a body over the limit).
  static bool encode(const FSRMessageSpec& spec, const kysDatabuf* buffer, std::vector<char>& out,
                     std::string& why);

  // Decodes `length` bytes of `body` as a message of `spec` into `buffer` (see kysDatabuf_v2
  // for where the record goes). Returns false with the reason in `why` for a body that is
  // truncated, malformed, carries trailing bytes or does not fit memory; the buffer is then
  // unchanged.
  static bool decode(const FSRMessageSpec& spec, const char* body, std::size_t length,
                     kysDatabuf_v2* buffer, std::string& why);

  // The fewest body bytes a record of `spec` can take (every text absent, every array empty).
  static std::size_t minimumEncodedSize(const FSRRecordSpec& spec);
};

#endif  // KY_PLATFORM_MESSAGING_KYXDRCODEC_H
