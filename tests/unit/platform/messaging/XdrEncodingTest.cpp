// KyXdrCodec writes runs of fields in one piece: for every record the layer sends, the body is
// byte for byte what libtirpc's xdrmem writes field by field for the same fields (big-endian
// words, hypers high word first, opaque data padded with zeros), with texts of every length
// modulo 4 and absent ones.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "messaging/FSRFieldTable.h"
#include "messaging/KyXdrCodec.h"
#include "messaging/kysDatabuf.h"

namespace {

// Texts given to the records' text fields in turn: absent, empty, and each length modulo 4.
const char* const kTexts[] = {nullptr, "", "a", "ab", "abc", "abcd", "abcde"};
// Entries of every array.
constexpr uint32_t kEntries = 3;
// Bytes of every variable part, and the room left for it after the fixed part.
constexpr uint32_t kVariableBytes = 5;
constexpr std::size_t kVariableRoom = 64;

// Records built from the field table: numbers and characters from a pattern, pointers to texts
// and entries that the builder keeps alive.
class RecordBuilder {
 public:
  char* build(const FSRRecordSpec& spec, std::size_t extra) {
    std::vector<uint64_t>& block = m_blocks.emplace_back((spec.size + extra + 7) / 8);
    char* rec = reinterpret_cast<char*>(block.data());
    fill(spec, rec, spec.size + extra);
    return rec;
  }

 private:
  void fill(const FSRRecordSpec& spec, char* rec, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) rec[i] = static_cast<char>(m_seed++ * 37 + 11);
    for (const FSRFieldSpec& field : spec.fields) {
      switch (field.kind) {
        case FSRFieldKind::Text: {
          const char* text = kTexts[m_text++ % (sizeof kTexts / sizeof kTexts[0])];
          std::memcpy(rec + field.offset, &text, sizeof text);
          break;
        }
        case FSRFieldKind::Array: {
          std::vector<uint64_t>& block =
              m_blocks.emplace_back((kEntries * field.element->size + 7) / 8);
          char* entries = reinterpret_cast<char*>(block.data());
          for (uint32_t i = 0; i < kEntries; ++i) {
            char* entry = entries + static_cast<std::size_t>(i) * field.element->size;
            fill(*field.element, entry, field.element->size);
          }
          std::memcpy(rec + field.offset, &entries, sizeof entries);
          std::memcpy(rec + field.countOffset, &kEntries, sizeof kEntries);
          break;
        }
        case FSRFieldKind::Bytes:
          std::memcpy(rec + field.countOffset, &kVariableBytes, sizeof kVariableBytes);
          break;
        default:
          break;
      }
    }
  }

  std::deque<std::vector<uint64_t>> m_blocks;  // every record and entry array built
  unsigned m_seed = 1;                         // next pattern byte
  std::size_t m_text = 0;                      // next text of kTexts
};

// The same fields through libtirpc, as the wire has always carried them.
bool referenceEncode(XDR* xdrs, const FSRRecordSpec& spec, const char* rec) {
  for (const FSRFieldSpec& field : spec.fields) {
    const char* at = rec + field.offset;
    bool ok = true;
    switch (field.kind) {
      case FSRFieldKind::U64: {
        uint64_t v;
        std::memcpy(&v, at, sizeof v);
        ok = xdr_uint64_t(xdrs, &v);
        break;
      }
      case FSRFieldKind::I64: {
        int64_t v;
        std::memcpy(&v, at, sizeof v);
        ok = xdr_int64_t(xdrs, &v);
        break;
      }
      case FSRFieldKind::U32: {
        uint32_t v;
        std::memcpy(&v, at, sizeof v);
        ok = xdr_uint32_t(xdrs, &v);
        break;
      }
      case FSRFieldKind::I32: {
        int32_t v;
        std::memcpy(&v, at, sizeof v);
        ok = xdr_int32_t(xdrs, &v);
        break;
      }
      case FSRFieldKind::Text: {
        char* text;
        std::memcpy(&text, at, sizeof text);
        uint32_t present = text != nullptr ? 1 : 0;
        ok = xdr_uint32_t(xdrs, &present);
        if (ok && text != nullptr) {
          uint32_t length = static_cast<uint32_t>(std::strlen(text));
          ok = xdr_uint32_t(xdrs, &length) && xdr_opaque(xdrs, text, length);
        }
        break;
      }
      case FSRFieldKind::Chars:
        ok = xdr_opaque(xdrs, const_cast<char*>(at), static_cast<u_int>(field.length));
        break;
      case FSRFieldKind::Array: {
        const char* entries;
        std::memcpy(&entries, at, sizeof entries);
        uint32_t count;
        std::memcpy(&count, rec + field.countOffset, sizeof count);
        ok = xdr_uint32_t(xdrs, &count);
        for (uint32_t i = 0; ok && i < count; ++i) {
          ok = referenceEncode(xdrs, *field.element,
                               entries + static_cast<std::size_t>(i) * field.element->size);
        }
        break;
      }
      case FSRFieldKind::Bytes: {
        uint32_t length;
        std::memcpy(&length, rec + field.countOffset, sizeof length);
        ok = xdr_uint32_t(xdrs, &length) && xdr_opaque(xdrs, const_cast<char*>(at), length);
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

TEST(XdrEncoding, EveryRecordIsWrittenAsLibtirpcWritesIt) {
  int records = 0;
  for (const FSRMessageSpec& spec : FSRFieldTable::all()) {
    if (spec.body != FSRBodyKind::Record) continue;
    SCOPED_TRACE(spec.name);
    ++records;
    RecordBuilder builder;
    char* rec = builder.build(*spec.record, kVariableRoom);
    kysDatabuf buffer(rec, spec.record->size + kVariableRoom);
    std::vector<char> body;
    std::string why;
    ASSERT_TRUE(KyXdrCodec::encode(spec, &buffer, body, why)) << why;

    // Room to spare, so a body shorter than the reference's shows as a mismatch, not a failure.
    std::vector<char> expected(body.size() + 1024);
    XDR xdrs;
    xdrmem_create(&xdrs, expected.data(), static_cast<u_int>(expected.size()), XDR_ENCODE);
    ASSERT_TRUE(referenceEncode(&xdrs, *spec.record, rec));
    expected.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    EXPECT_EQ(expected, body);
  }
  EXPECT_GT(records, 0);
}

}  // namespace
