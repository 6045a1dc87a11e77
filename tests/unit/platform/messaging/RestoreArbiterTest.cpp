// The arbiter passes every dispatchable entry untouched and stops only entries that a handler
// could not read safely.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestoreMsg.h"
#include "messaging/RestoreArbiter.h"
#include "messaging/kysDatabuf_v2.h"

namespace {

// One arbiter handles the whole table, so the flag check after the loop covers passed and stopped
// entries alike.
TEST(RestoreArbiterTest, VetsEntriesByTheirRecord) {
  int jobFailed = 0, stopReceived = 0, processTerminate = 0;
  RestoreArbiter arbiter(&jobFailed, &stopReceived, &processTerminate);
  FSRInitData initData;
  FSRSetParams setParams;
  FSROpenArchive open;
  FSRSrcPath path;
  struct Row {
    const char* name;
    unsigned long type;
    char* record;          // decoded record of the payload (null: none)
    unsigned long length;  // its length
    bool payload;          // whether the entry has a payload at all
    int expected;          // result of messageHandler
  };
  // A type that needs a record is stopped with -1 when the record is absent or too short: the
  // source path of 16 bytes fails although its pointer is valid. Types that need none, and the
  // unknown 0x18000003, pass with 0.
  const std::vector<Row> rows = {
      {"open archive with its record", FSR_MSG_OPEN_ARCHIVE, reinterpret_cast<char*>(&open),
       sizeof open, true, 0},
      {"source path with its record", FSR_MSG_SRC_PATH, reinterpret_cast<char*>(&path), sizeof path,
       true, 0},
      {"restore end queued by a stop", FSR_MSG_RESTORE_END, nullptr, 0, false, 0},
      {"stop", FSR_MSG_STOP, nullptr, 0, true, 0},
      {"job start with a raw body", FSR_JOB_START, nullptr, 0, true, 0},
      {"type the layer does not know", 0x18000003, nullptr, 0, true, 0},
      {"open archive without a record", FSR_MSG_OPEN_ARCHIVE, nullptr, 0, true, -1},
      {"open archive without a payload", FSR_MSG_OPEN_ARCHIVE, nullptr, 0, false, -1},
      {"source path cut short", FSR_MSG_SRC_PATH, reinterpret_cast<char*>(&path), 16, true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kysDatabuf_v2 payload;
    // Without this call the databuf exists but holds no record, which differs from the null
    // payload set below. Open archive is tried both ways and stopped both ways.
    if (row.record != nullptr) payload.setExternalBuffer(row.record, row.length);
    FclRestoreMsg msg(row.type);
    msg.payload = row.payload ? &payload : nullptr;
    // Preset to true, so that reading false afterwards proves the arbiter cleared it and left a
    // passed entry for another handler.
    bool handled = true;
    EXPECT_EQ(arbiter.messageHandler(&initData, &setParams, &path, &msg, &handled), row.expected);
    if (row.expected == 0) {
      EXPECT_FALSE(handled);
    }
  }
  EXPECT_EQ(arbiter.jobFailed(), &jobFailed);
  EXPECT_EQ(jobFailed + stopReceived + processTerminate, 0) << "the arbiter writes no flag";
  bool handled = false;
  // A null message must be refused with -1 before anything in it is read.
  EXPECT_EQ(arbiter.messageHandler(&initData, &setParams, &path, nullptr, &handled), -1);
}

}  // namespace
