// The decoder of the suite's numbered-field records in their text form (CNMessageBase). One
// decoder is used by one thread at a time.
#pragma once

#include <string>

#include "msgfw/CNMessageBase.h"

class XMLDecoder {
 public:
  // Prepares the decoder; 0 on success (always here).
  int initialize() { return 0; }
  // Replaces the fields of `record` with those of `text`; 0 on success, a positive error number
  // when the text is not a record of the record's group and type or is malformed.
  int unSerialize(const std::string& text, CNMessageBase& record) {
    return record.unserialize(text);
  }
};
