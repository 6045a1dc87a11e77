// Shared set-up of the seek and progress tests: a private environment, the controller and the
// recording storage end over real socketpairs, and a session wired to them as initialisation and
// an archive open leave it (init data, statistics, archive-reader wrapper, a ready job client,
// an open archive). Helpers decode what the two peers recorded.
#ifndef KY_TESTS_SEEK_SEEKFIXTURE_H
#define KY_TESTS_SEEK_SEEKFIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreArchive.h"
#include "FsRestoreObjectsFactory.h"
#include "FsRestoreStatistics.h"
#include "KySemaphore.h"
#include "KySessionHarness.h"
#include "KyTestEnv.h"
#include "KyWait.h"
#include "events/EvEvent.h"
#include "jobs/KYJobClient.h"
#include "jobs/KYJobCtrlClient.h"
#include "log/LogWriter.h"
#include "messaging/CKyNetwork.h"
#include "messaging/kysDatabuf_v2.h"

// One forwarded seek entry as the storage side received it.
struct SeenSeek {
  uint64_t offset = 0;
  uint64_t passThrough = 0;
  uint64_t version = 0;
  std::string linkName;  // "<null>" for an absent text
  uint64_t flags = 0;
  bool operator==(const SeenSeek& o) const {
    return offset == o.offset && passThrough == o.passThrough && version == o.version &&
           linkName == o.linkName && flags == o.flags;
  }
};

inline std::ostream& operator<<(std::ostream& out, const SeenSeek& s) {
  return out << "{" << s.offset << "," << s.passThrough << "," << s.version << "," << s.linkName
             << "," << s.flags << "}";
}

// A factory that makes no objects; the seek handlers read only its options.
class OptionsOnlyFactory : public FsRestoreObjectsFactory {
 public:
  explicit OptionsOnlyFactory(unsigned long options)
      : FsRestoreObjectsFactory(nullptr, 0, const_cast<char*>(""), options) {}
  FsRestoreObject* createRestoreObject(QXFileHeader*, unsigned long) override { return nullptr; }
  int isReboot() const override { return 0; }
};

// A session that records the item results it is asked for instead of making them.
class ItemRecordingSession : public FclRestore {
 public:
  struct Item {
    std::string path;
    int code;
    std::string suffix;
    bool skipAddToStatus;     // the skip-add-to-restore-status flag at the time
    unsigned long long size;  // the statistics' current file size at the time
    bool operator==(const Item& o) const {
      return path == o.path && code == o.code && suffix == o.suffix &&
             skipAddToStatus == o.skipAddToStatus && size == o.size;
    }
  };
  using FclRestore::HandleRestoreFileUpdate;
  void HandleRestoreFileUpdate(const char* path, int code, FsRestoreObject*,
                               const std::string& suffix) override {
    items.push_back({path ? path : "<null>", code, suffix, IsSkipAddtoRestoreStatus(),
                     m_stats ? m_stats->getCurrFileSize() : 0});
  }
  std::vector<Item> items;  // recorded results, in order (process thread only)
};

inline std::ostream& operator<<(std::ostream& out, const ItemRecordingSession::Item& i) {
  return out << "{" << i.path << ",0x" << std::hex << i.code << std::dec << "," << i.suffix << ","
             << i.skipAddToStatus << "," << i.size << "}";
}

class SeekFixture : public KyPumpedSessionHarness {
 protected:
  static constexpr long long kJobId = 6006;

  void TearDown() override {
    if (loop.valid()) stopPump();
    session.reset();
  }

  // A session as the seek handlers find it after an archive open. Settings that the companion
  // reads at construction (the seek-marker interval) must be written before.
  FclRestore& makeSession(FclRestore* made = nullptr) {
    session.reset(made ? made : new FclRestore());
    FclRestore& s = *session;
    EXPECT_EQ(s.setUpForTest(controllerEnd.get(), storageEnd.get(), false), 1);
    s.m_initData = new FSRInitData();
    s.m_initData->jobId = kJobId;
    s.m_initData->sequenceNumber = 77;
    s.m_initData->numFiles = 12;
    s.m_initData->subclientName = strdup("subclientA");
    s.m_setParams = new FSRSetParams();
    connectJobClients(s, kJobId);
    // The open makes the wrapper's reader; without one the wrapper would take the storage-side
    // messages itself instead of the recording end.
    s.m_archive->GetResourceConsumerId();
    s.m_archiveOpen = 1;
    return s;
  }

  // The seek arrays the storage side received, in order, each with its entries.
  std::vector<std::vector<SeenSeek>> forwardedSeeks() const {
    std::vector<std::vector<SeenSeek>> out;
    for (const KyRecordedMessage& m : storage->messages()) {
      if (m.type != FSR_MSG_SEEK_TO_OFFSET) continue;
      kysDatabuf_v2 buffer;
      CZuError e = CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer);
      EXPECT_FALSE(e.IsError()) << e.AsString();
      if (e.IsError()) continue;
      const auto* array = reinterpret_cast<const FSRSeekArchiveArray*>(buffer.getDataBuffer());
      std::vector<SeenSeek> entries;
      for (uint32_t i = 0; i < array->count; ++i) {
        const FSRSeekArchive& a = array->entries[i];
        entries.push_back(
            {a.offset, a.passThrough, a.version, a.linkName ? a.linkName : "<null>", a.flags});
      }
      out.push_back(entries);
      storageEnd->FreeReceivedMessage(m.type, &buffer);
    }
    return out;
  }

  // The seek markers the storage side received, in order.
  std::vector<FSRProbeRstHead> markers() const {
    std::vector<FSRProbeRstHead> out;
    for (const KyRecordedMessage& m : storage->messages()) {
      if (m.type != FSR_MSG_SEEK_MARKER) continue;
      kysDatabuf_v2 buffer;
      CZuError e = CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer);
      EXPECT_FALSE(e.IsError()) << e.AsString();
      if (e.IsError()) continue;
      out.push_back(*reinterpret_cast<const FSRProbeRstHead*>(buffer.getDataBuffer()));
      storageEnd->FreeReceivedMessage(m.type, &buffer);
    }
    return out;
  }

  // The storage side's seek arrays (S) and markers (M<n>) in arrival order, e.g. "S S M2".
  std::string seekStream() const {
    std::string out;
    for (const KyRecordedMessage& m : storage->messages()) {
      std::string item;
      if (m.type == FSR_MSG_SEEK_TO_OFFSET) {
        item = "S";
      } else if (m.type == FSR_MSG_SEEK_MARKER) {
        kysDatabuf_v2 buffer;
        if (CKyNetwork::DecodeMessage(m.type, m.body.data(), m.body.size(), &buffer).IsError()) {
          item = "M?";
        } else {
          item =
              "M" + std::to_string(
                        reinterpret_cast<const FSRProbeRstHead*>(buffer.getDataBuffer())->numMsgs);
          storageEnd->FreeReceivedMessage(m.type, &buffer);
        }
      } else {
        continue;
      }
      out += (out.empty() ? "" : " ") + item;
    }
    return out;
  }

  // How many captured log lines contain `text`.
  static std::size_t logged(const std::string& text) { return LogCapture::count(text); }
};

#endif  // KY_TESTS_SEEK_SEEKFIXTURE_H
