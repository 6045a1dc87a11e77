// The controller's restore request against a scripted session end: the job file, the order of
// the messages, the seek arrays built from the catalogue, and the outcome.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FSRMessageTypes.h"
#include "FSRRecords.h"
#include "KyPeerEnd.h"
#include "KyTestEnv.h"
#include "RestoreRequest.h"
#include "messaging/CKyNetwork.h"
#include "messaging/kysDatabuf_v2.h"
#include "options/KyJobFile.h"

namespace {

// One entry of a version-10 seek array as the session end decoded it.
struct TakenSeek10 {
  uint64_t offset;
  uint64_t version;
  std::string linkName;  // "<null>" for none
  uint64_t flags;
  std::string path;
  uint64_t mtime;
  uint64_t size;
  bool operator==(const TakenSeek10& o) const {
    return offset == o.offset && version == o.version && linkName == o.linkName &&
           flags == o.flags && path == o.path && mtime == o.mtime && size == o.size;
  }
};

std::ostream& operator<<(std::ostream& out, const TakenSeek10& e) {
  return out << "{" << e.offset << ", " << e.version << ", " << e.linkName << ", 0x" << std::hex
             << e.flags << std::dec << ", " << e.path << ", " << e.mtime << ", " << e.size << "}";
}

// One message the scripted session took, with what the test looks at.
struct Taken {
  unsigned long type = 0;
  std::string text;                    // path of a source or destination path
  uint64_t id = 0;                     // index / destination id / archive file id
  std::vector<uint64_t> offsets;       // seek arrays
  std::vector<TakenSeek10> entries10;  // version-10 seek arrays
};

// Answers the init data and every open with the success reply, the restore end with its own
// restore end, then closes; records what it took.
std::vector<Taken> runSession(CKyNetwork& end) {
  std::vector<Taken> taken;
  for (;;) {
    unsigned long type = 0;
    kysDatabuf_v2 buffer;
    bool retry = false;
    if (end.ReceiveXDRMessage(&type, &buffer, nullptr, 0, 10, retry).IsError()) break;
    Taken t;
    t.type = type;
    const char* record = buffer.getDataBuffer();
    if (type == FSR_MSG_SRC_PATH) {
      auto* r = reinterpret_cast<const FSRSrcPath*>(record);
      t.id = r->index;
      t.text = r->path ? r->path : "";
    } else if (type == FSR_MSG_DEST_PATH) {
      auto* r = reinterpret_cast<const FSRDestPath*>(record);
      t.id = r->destId;
      t.text = r->path ? r->path : "";
    } else if (type == FSR_MSG_OPEN_ARCHIVE) {
      t.id = reinterpret_cast<const FSROpenArchive*>(record)->archiveFileId;
    } else if (type == FSR_MSG_SEEK_TO_OFFSET) {
      auto* r = reinterpret_cast<const FSRSeekArchiveArray*>(record);
      for (uint32_t i = 0; i < r->count; ++i) t.offsets.push_back(r->entries[i].offset);
    } else if (type == FSR_MSG_SEEK_TO_OFFSET_10) {
      auto* r = reinterpret_cast<const FSRSeekArchiveArray_10*>(record);
      for (uint32_t i = 0; i < r->count; ++i) {
        const FSRSeekArchive_10& e = r->entries[i];
        t.offsets.push_back(e.offset);
        t.entries10.push_back({e.offset, e.version, e.linkName ? e.linkName : "<null>", e.flags,
                               e.path ? e.path : "<null>", e.mtime, e.size});
      }
    } else if (type == FSR_MSG_INIT_DATA) {
      t.id = static_cast<uint64_t>(reinterpret_cast<const FSRInitData*>(record)->jobId);
    }
    end.FreeReceivedMessage(type, &buffer);
    taken.push_back(t);
    bool again = false;
    if (type == FSR_MSG_INIT_DATA || type == FSR_MSG_OPEN_ARCHIVE) {
      end.SendXDRMessage(FSR_MSG_SUCCESS, nullptr, 0, 0, again);
    }
    if (type == FSR_MSG_RESTORE_END) {
      end.SendXDRMessage(FSR_MSG_RESTORE_END, nullptr, 0, 0, again);
      break;
    }
  }
  return taken;
}

// Runs the runner's request against runSession over a connected pair; what the session end
// took goes to `taken`.
KyRestoreOutcome runAgainstScriptedSession(KyRestoreRequestRunner& runner,
                                           std::vector<Taken>& taken) {
  std::unique_ptr<CKyNetwork> sessionEnd;
  std::unique_ptr<KyControllerPeer> peer = KyPeerEnd::CreatePair<KyControllerPeer>(sessionEnd);
  if (!peer) {
    ADD_FAILURE() << "no connected pair";
    return KyRestoreOutcome();
  }
  std::thread session([&] {
    taken = runSession(*sessionEnd);
    sessionEnd.reset();
  });
  KyRestoreOutcome outcome = runner.run(*peer, 20000);
  session.join();
  return outcome;
}

std::vector<unsigned long> typesOf(const std::vector<Taken>& taken) {
  std::vector<unsigned long> out;
  for (const Taken& t : taken) out.push_back(t.type);
  return out;
}

TEST(RestoreRequest, VolumeRequestBecomesJobFileAndMessageSequence) {
  KyTestEnv env{0};
  // Two volumes over two archive files; the configuration file first.
  env.writeFile(env.path("archives/catalogue.tsv"),
                "1\t0\t0100600\t70\t/BlockDeviceConfig.kyf\n"
                "1\t100\t0100600\t4096\t/dev/v/extent_0000000000000000\n"
                "1\t5000\t0100600\t4096\t/dev/w/extent_0000000000000000\n"
                "1\t9000\t0100600\t4096\t/dev/v/extent_0000000000100000\n"
                "2\t0\t0100600\t4096\t/dev/v/extent_0000000000200000\n");
  KyRestoreRequest request;
  request.archiveDir = env.path("archives");
  request.volume = true;
  request.sources = {{"/dev/v/", "/dev/target"}};
  request.jobId = 99;
  request.clientName = "kytestclient";
  request.seekBatch = 2;
  request.jobOptions = {{"T7.27", "1"}};
  KyRestoreRequestRunner runner(request);
  std::string why;
  ASSERT_TRUE(runner.plan(&why)) << why;
  EXPECT_EQ(runner.getPlan().items, 4u);  // the configuration file and the three extents of v
  EXPECT_EQ(runner.getPlan().extents, 3u);
  ASSERT_TRUE(runner.writeJobFile(&why)) << why;
  std::string value;
  EXPECT_TRUE(KyJobFile::get(99, "appTypeId", value));
  EXPECT_EQ(value, "29");
  EXPECT_TRUE(KyJobFile::get(99, "T7.27", value));
  EXPECT_EQ(value, "1");

  std::vector<Taken> taken;
  const KyRestoreOutcome outcome = runAgainstScriptedSession(runner, taken);

  EXPECT_TRUE(outcome.succeeded());
  EXPECT_TRUE(outcome.initAccepted);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(typesOf(taken),
            (std::vector<unsigned long>{
                FSR_MSG_INIT_DATA, FSR_MSG_SET_PARAMS, FSR_MSG_DEST_PATH, FSR_MSG_SRC_PATH,
                FSR_MSG_OPEN_ARCHIVE, FSR_MSG_SEEK_TO_OFFSET, FSR_MSG_SEEK_TO_OFFSET,
                FSR_MSG_CLOSE_ARCHIVE, FSR_MSG_OPEN_ARCHIVE, FSR_MSG_SEEK_TO_OFFSET,
                FSR_MSG_CLOSE_ARCHIVE, FSR_MSG_RESTORE_END}));
  ASSERT_EQ(taken.size(), 12u);
  EXPECT_EQ(taken[0].id, 99u);
  EXPECT_EQ(taken[2].text, "/dev/target");  // destination id 0 before the source it serves
  EXPECT_EQ(taken[2].id, 0u);
  EXPECT_EQ(taken[3].text, "/dev/v");  // the trailing "/" is not part of the name
  EXPECT_EQ(taken[4].id, 1u);
  EXPECT_EQ(taken[5].offsets, (std::vector<uint64_t>{0, 100}));  // cut at the batch size
  EXPECT_EQ(taken[6].offsets, (std::vector<uint64_t>{9000}));    // /dev/w is left out
  EXPECT_EQ(taken[8].id, 2u);
  EXPECT_EQ(taken[9].offsets, (std::vector<uint64_t>{0}));
}

// A file request of the version-10 form: every entry carries the catalogue's path, time and
// size, folders flag 0x4 and names of an inode with more than one link 0x8 (folders never), so
// that the session's decision can leave out unchanged items and sends hard links always.
TEST(RestoreRequest, VersionTenArraysCarryTheCatalogue) {
  KyTestEnv env{0};
  env.writeFile(env.path("archives/catalogue.tsv"),
                "1\t0\t040755\t0\t1500000000\t3\t/src\n"
                "1\t100\t0100644\t5\t1500000001\t1\t/src/plain\n"
                "1\t300\t0100644\t7\t1500000002\t2\t/src/linked\\tname\n"
                "2\t0\t0120777\t5\t1500000003\t1\t/src/sym\n"
                "2\t90\t0100644\t9\t1500000004\t1\t/other\n");
  KyRestoreRequest request;
  request.archiveDir = env.path("archives");
  request.sources = {{"/src", ""}};
  request.destination = "/restored";
  request.jobId = 98;
  request.seekBatch = 2;
  request.seekForm = KySeekForm::Version10;
  KyRestoreRequestRunner runner(request);
  std::string why;
  ASSERT_TRUE(runner.plan(&why)) << why;
  EXPECT_TRUE(runner.getPlan().everyItemTimed);
  ASSERT_TRUE(runner.writeJobFile(&why)) << why;

  std::vector<Taken> taken;
  EXPECT_TRUE(runAgainstScriptedSession(runner, taken).succeeded());
  EXPECT_EQ(typesOf(taken),
            (std::vector<unsigned long>{FSR_MSG_INIT_DATA, FSR_MSG_SET_PARAMS, FSR_MSG_SRC_PATH,
                                        FSR_MSG_OPEN_ARCHIVE, FSR_MSG_SEEK_TO_OFFSET_10,
                                        FSR_MSG_SEEK_TO_OFFSET_10, FSR_MSG_CLOSE_ARCHIVE,
                                        FSR_MSG_OPEN_ARCHIVE, FSR_MSG_SEEK_TO_OFFSET_10,
                                        FSR_MSG_CLOSE_ARCHIVE, FSR_MSG_RESTORE_END}));
  ASSERT_EQ(taken.size(), 11u);
  using E = std::vector<TakenSeek10>;
  EXPECT_EQ(taken[4].entries10, (E{{0, 0, "<null>", 0x4, "/src", 1500000000, 0},
                                   {100, 0, "<null>", 0, "/src/plain", 1500000001, 5}}));
  EXPECT_EQ(taken[5].entries10, (E{{300, 0, "<null>", 0x8, "/src/linked\tname", 1500000002, 7}}));
  EXPECT_EQ(taken[8].entries10, (E{{0, 0, "<null>", 0, "/src/sym", 1500000003, 5}}));

  // The older form stays what it was: offsets only.
  KyRestoreRequest older = request;
  older.seekForm = KySeekForm::Older;
  KyRestoreRequestRunner olderRunner(older);
  ASSERT_TRUE(olderRunner.plan(&why)) << why;
  EXPECT_EQ(olderRunner.getPlan().offsetsOf(olderRunner.getPlan().archives[0]),
            (std::vector<uint64_t>{0, 100, 300}));
}

TEST(RestoreRequest, PlanRefusesWhatItCannotRestore) {
  KyTestEnv env{0};
  env.writeFile(env.path("archives/catalogue.tsv"),
                "1\t0\t0100600\t4096\t/dev/v/extent_0000000000000000\n"
                "1\t10\t0100600\t4096\t/dev/w/extent_0000000000000000\n");
  struct Case {
    std::vector<KyRestoreSource> sources;
    long long jobId;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"/dev/x", ""}}, 5, "has no item of /dev/x"},  // a volume the backup does not hold
      {{{"/dev/v", ""}}, 0, "the request needs a job id above 0"},
      {{{"", ""}}, 5, "a source path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    KyRestoreRequest request;
    request.archiveDir = env.path("archives");
    request.volume = true;
    request.sources = c.sources;
    request.jobId = c.jobId;
    KyRestoreRequestRunner runner(request);
    std::string why;
    EXPECT_FALSE(runner.plan(&why));
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
  }
  // Version-10 arrays need every selected item's time, and a file restore.
  env.writeFile(env.path("files/catalogue.tsv"),
                "1\t0\t040755\t0\t1500000000\t2\t/src\n"
                "1\t100\t0100644\t5\t/src/older-line\n"
                "1\t200\t0100644\t5\t-\t1\t/src/unknown\n"
                "1\t300\t0100644\t5\t1500000000\t1\t/timed\n");
  struct TenCase {
    std::string source;
    bool volume;
    bool planned;     // plan() succeeds
    bool everyTimed;  // the older-form plan says every item has a time
    std::string error;
  };
  const std::vector<TenCase> tenCases = {
      {"/src", false, false, false, "has none for /src/older-line"},
      {"/timed", false, true, true, ""},
      {"/timed", true, false, true, "for file restores only"},
      {"/", false, false, false, "has none for /src/older-line"},
      {"/src/unknown", false, false, false, "has none for /src/unknown"},
  };
  for (const TenCase& c : tenCases) {
    SCOPED_TRACE(c.source + (c.volume ? " (volume)" : ""));
    KyRestoreRequest request;
    request.archiveDir = env.path("files");
    request.volume = c.volume;
    request.sources = {{c.source, ""}};
    request.jobId = 5;
    KyRestoreRequestRunner probe(request);
    std::string why;
    if (!c.volume) {
      ASSERT_TRUE(probe.plan(&why)) << why;
      EXPECT_EQ(probe.getPlan().everyItemTimed, c.everyTimed);
      // The host's look before it plans agrees with the plan.
      std::vector<kybackup::CatalogueEntry> catalogue;
      ASSERT_TRUE(kybackup::ReadCatalogue(request.archiveDir, catalogue, why)) << why;
      EXPECT_EQ(KyEverySelectedItemTimed(request, catalogue), c.everyTimed);
    }
    request.seekForm = KySeekForm::Version10;
    KyRestoreRequestRunner runner(request);
    EXPECT_EQ(runner.plan(&why), c.planned) << why;
    if (!c.planned) {
      EXPECT_NE(why.find(c.error), std::string::npos) << why;
    }
  }

  // Without sources every volume of the folder is named, in catalogue order.
  KyRestoreRequest all;
  all.archiveDir = env.path("archives");
  all.volume = true;
  all.jobId = 5;
  KyRestoreRequestRunner runner(all);
  std::string why;
  ASSERT_TRUE(runner.plan(&why)) << why;
  ASSERT_EQ(runner.getPlan().sources.size(), 2u);
  EXPECT_EQ(runner.getPlan().sources[0].path, "/dev/v");
  EXPECT_EQ(runner.getPlan().sources[1].path, "/dev/w");
}

}  // namespace
