// Destination file-system checks (Lustre, NFS) over given mount tables, the personal-workstation
// ownership reset of created parent folders, and the sync and ownership queries with and without
// a session. The checks on the machine's own file systems are in the root tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FactoryTestSupport.h"
#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "UserGroupID.h"

using factorytest::SourcePath;
using factorytest::TableOrder;
using factorytest::TempDir;

namespace {

// The device name is derived from the folder, so "/mnt/l" gives "dev:/mnt/l". The rows differ only
// in folder and type.
KyMntTab::Entry mount(const std::string& dir, const std::string& type) {
  KyMntTab::Entry e;
  e.device = "dev:" + dir;
  e.mountDir = dir;
  e.fsType = type;
  return e;
}

// One row holds a mount table, the restore's settings and the answers expected for item paths. An
// empty answer list means that query is not asked in the row, not that it answers false.
struct CheckCase {
  const char* name;
  // These reach the factory in the order written, without the sorting that a real load does.
  std::vector<KyMntTab::Entry> mounts;  // the machine's mounts
  std::vector<std::string> tops;        // top-level destinations of the source paths
  // Rows named out of place set 0x8 and rows named in place set 0; the mapped row also sets 0x8,
  // yet its items are judged by their own paths.
  unsigned long options;                // restore options
  const char* sessionDest;              // the session's destination, null for no session
  bool mapped;                          // file mapping enabled
  std::vector<std::pair<std::string, bool>> lustre;  // item path, answer
  std::vector<std::pair<std::string, bool>> nfs;     // item path, answer
};

class DestinationChecksTest : public ::testing::Test {
 protected:
  // The constructor takes a writable char pointer, hence the local copy of dest. The count of 1
  // has to match the one-entry table. The tests leave dest at its default; where a destination
  // matters, it comes through the owner's m_setParams.
  std::unique_ptr<FsRestoreUnixObjectsFactory> makeFactory(unsigned long options, FclRestore* owner,
                                                           const std::string& dest = "") {
    FSRSrcPath* table = factorytest::makeTable({{"/data", 0}}, TableOrder::kAsGiven);
    std::string destCopy = dest;
    return std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, table, 1, &destCopy[0], options,
                                                         owner);
  }
};

TEST_F(DestinationChecksTest, LustreAndNfsAnswers) {
  // In place, the top-level destinations choose the mode. If all lie on the file system, every
  // item is on it, even /etc/q; if none does and none is above a mount, no item is, even /mnt/l/q.
  // A mix, or a top above a mount such as "/", makes each item answer by its own path.
  const std::vector<CheckCase> cases = {
      {"no Lustre or NFS mount",
       {mount("/", "ext4"), mount("/mnt/x", "tmpfs")},
       {"/data/"},
       0x8,
       "/mnt/x",
       false,
       {{"/data/f", false}, {"/mnt/x/f", false}},
       {{"/mnt/x/f", false}}},
      {"a deeper ext4 mount is still on Lustre",
       {mount("/mnt/l", "lustre"), mount("/mnt/l/sub", "ext4")},
       {"/mnt/l/sub/"},
       0,
       nullptr,
       false,
       {{"/mnt/l/sub/f", true}},
       {{"/mnt/l/sub/f", false}}},
      {"out of place: the destination decides for every item",
       {mount("/mnt/l", "lustre"), mount("/mnt/n", "nfs")},
       {},
       0x8,
       "/mnt/l/x",
       false,
       {{"/mnt/l/x/f", true}, {"/elsewhere", true}},
       {{"/mnt/n/f", false}}},
      {"out of place without a session is never computed",
       {mount("/mnt/l", "lustre")},
       {},
       0x8,
       nullptr,
       false,
       {{"/mnt/l/f", false}},
       {}},
      {"in place, some tops on Lustre: per item",
       {mount("/mnt/l", "lustre"), mount("/mnt/n", "nfs4")},
       {"/data/", "/mnt/l/a/", "/mnt/n/"},
       0,
       nullptr,
       false,
       {{"/mnt/l/a/f", true}, {"/data/f", false}},
       {{"/mnt/n/f", true}, {"/data/f", false}}},
      {"in place, only the root: per item through the reverse test",
       {mount("/mnt/l", "lustre"), mount("/mnt/n", "nfs")},
       {"/"},
       0,
       nullptr,
       false,
       {{"/mnt/l/q", true}, {"/etc/q", false}},
       {{"/mnt/n/q", true}, {"/etc/q", false}}},
      {"in place, every top on it: every item",
       {mount("/mnt/l", "lustre")},
       {"/mnt/l/a/"},
       0,
       nullptr,
       false,
       {{"/etc/q", true}},
       {}},
      {"in place, none and not above one: no item",
       {mount("/mnt/l", "lustre")},
       {"/data/"},
       0,
       nullptr,
       false,
       {{"/mnt/l/q", false}},
       {}},
      {"mapped: every item by its own path",
       {mount("/mnt/l", "lustre"), mount("/mnt/n", "nfs3")},
       {"/"},
       0x8,
       "/mnt/l",
       true,
       {{"/mnt/l/q", true}, {"/etc/q", false}},
       {{"/mnt/n/q", true}, {"/mnt/l/q", false}}},
      {"type names: lustre2 is not Lustre, nfs4 is NFS",
       {mount("/mnt/l", "lustre2"), mount("/mnt/n", "nfs4"), mount("/mnt/f", "fuse.nfs")},
       {"/mnt/"},
       0,
       nullptr,
       false,
       {{"/mnt/l/q", false}},
       {{"/mnt/n/q", true}, {"/mnt/f/q", false}}},
  };
  // Each row gets a new session and factory, because an answer decided for the whole restore would
  // otherwise carry over into the next row.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the factory, so it is destroyed after it and the factory's owner pointer
    // stays valid for the factory's whole life.
    std::unique_ptr<FclRestore> session;
    if (c.sessionDest != nullptr) {
      session = std::make_unique<FclRestore>();
      session->m_setParams = new FSRSetParams();
      session->m_setParams->destination = strdup(c.sessionDest);
    }
    auto factory = makeFactory(c.options, session.get());
    factory->m_mountedVolumes.assign(c.mounts.begin(), c.mounts.end());
    // Marking the table as loaded keeps the machine's real mounts from being read over the row's
    // list, so this must come before the first query.
    factory->m_mountedVolumesLoaded = true;
    // Replaces the destinations the constructor worked out from "/data"; an empty list is a
    // deliberate input too.
    factory->m_topLevelDestPaths = c.tops;
    if (c.mapped) {
      // One entry is enough to turn mapping on. Its folders need not match the items asked about.
      factory->m_mapping["/src"] = "/mnt";
    }
    // Asked twice: an answer decided once for the restore stays the same.
    for (int round = 0; round < 2; ++round) {
      // Where answers differ within a row, the second round also shows that one item's answer does
      // not stick to the next: /mnt/l/a/f is true, /data/f false, then /mnt/l/a/f true again.
      for (const auto& item : c.lustre) {
        EXPECT_EQ(factory->CheckIfDestinationPathIsInLustre(item.first), item.second) << item.first;
      }
      for (const auto& item : c.nfs) {
        EXPECT_EQ(factory->CheckIfDestinationPathIsNFS(item.first), item.second) << item.first;
      }
    }
  }
}

TEST_F(DestinationChecksTest, TheMountTableIsReadOnceAndSortedDeepestFirst) {
  auto factory = makeFactory(0, nullptr);
  factory->getLogicalVolumeList();
  // Without an entry here, the emptiness check at the end would prove nothing.
  ASSERT_FALSE(factory->m_mountedVolumes.empty());  // at least the root
  const auto first = factory->m_mountedVolumes;
  std::string previous;
  for (const KyMntTab::Entry& e : first) {
    if (!previous.empty()) {
      // Descending string order puts a folder before its parents, since a path sorts after its own
      // prefix: "/mnt/x", "/mnt", "/". Equal neighbours are allowed because two mounts can share
      // one folder.
      EXPECT_GE(previous, e.mountDir);
    }
    previous = e.mountDir;
  }
  // Emptying the list while the loaded flag stays set makes a second read visible: it would bring
  // back at least the root.
  factory->m_mountedVolumes.clear();
  factory->getLogicalVolumeList();  // loaded already: not read again
  EXPECT_TRUE(factory->m_mountedVolumes.empty());
}

// With an empty mount table, the NFS answer can only come from the session's automount flag, and
// that flag must not affect the Lustre answer.
TEST_F(DestinationChecksTest, SharesMountedByTheJobAreNfsForEveryItem) {
  FclRestore session;
  session.m_internal->SetAutoMountShare(true);
  auto factory = makeFactory(0, &session);
  factory->m_mountedVolumesLoaded = true;  // no mount at all
  EXPECT_TRUE(factory->CheckIfDestinationPathIsNFS("/anything"));
  EXPECT_FALSE(factory->CheckIfDestinationPathIsInLustre("/anything"));
}

TEST_F(DestinationChecksTest, QueriesWithAndWithoutASession) {
  auto alone = makeFactory(0, nullptr);
  EXPECT_FALSE(alone->IsSyncRestore());
  EXPECT_FALSE(alone->IsVallowRestore());
  EXPECT_FALSE(alone->IsVallowSyncRestore());
  EXPECT_FALSE(alone->IsHadoopRestore());
  EXPECT_FALSE(alone->ShouldPreserveModifiedFilesForSync());
  EXPECT_FALSE(alone->ShouldResetOwnershipForLaptop());
  EXPECT_EQ(alone->GetLastSyncBackupTime(), 0xFFFFu);
  // Starts at non-zero ids so that the zeros checked below prove the call overwrote them.
  UserGroupID id(7, 8);
  alone->GetCurrentUserAndGroup(id);
  EXPECT_EQ(id.getUID(), 0u);
  EXPECT_EQ(id.getGID(), 0u);
  unsigned long long uid = 11;
  unsigned long long gid = 12;
  // Without a session this call leaves its arguments alone, unlike the one above: 11 and 12 must
  // survive.
  alone->GetRestoreDestinationUIDGID(uid, gid);
  EXPECT_EQ(uid, 11u);
  EXPECT_EQ(gid, 12u);

  FclRestore session;
  session.m_internal->SetRestoreDestinationUIDGID(21, 22);
  auto owned = makeFactory(0, &session);
  EXPECT_EQ(owned->GetLastSyncBackupTime(), 0xFFFFu);  // not a sync restore
  // Reuses the variables still holding 11 and 12, so 21 and 22 can only have come from the
  // session.
  owned->GetRestoreDestinationUIDGID(uid, gid);
  EXPECT_EQ(uid, 21u);
  EXPECT_EQ(gid, 22u);
  EXPECT_FALSE(owned->ShouldResetOwnershipForLaptop());
  // Set after the factory was built and had already answered false, so the factory has to consult
  // the session on each call rather than keep a copy.
  session.m_personalWorkstation = true;
  EXPECT_TRUE(owned->ShouldResetOwnershipForLaptop());
}

// The constructor alone computes the top-level destination here. A strip of 1 normally drops the
// first folder, as "/%Photos%/" shows by ending at the destination itself, but "/%Photo%/" keeps
// its folder with strip 1 and 0 alike. The one-letter difference checks that the name is matched
// exactly.
TEST_F(DestinationChecksTest, ThePhotoLibraryKeepsItsMarkerFolderBelowTheDestination) {
  TempDir tmp;
  struct Case {
    const char* source;
    int strip;
    std::string top;
  };
  const std::vector<Case> cases = {
      {"/%Photo%/", 1, tmp.path() + "/%Photo%/"},
      {"/%Photo%/", 0, tmp.path() + "/%Photo%/"},
      {"/%Photos%/", 1, tmp.path() + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " strip " + std::to_string(c.strip));
    FSRSrcPath* table = factorytest::makeTable({{c.source, c.strip}}, TableOrder::kAsGiven);
    // Declared before the factory, so the buffer handed to the constructor outlives it.
    std::string destCopy = tmp.path();
    FsRestoreUnixObjectsFactory factory(nullptr, table, 1, &destCopy[0], 0x8, nullptr);
    // Stops the test before the index below could read an empty list.
    ASSERT_EQ(factory.m_topLevelDestPaths.size(), 1u);
    EXPECT_EQ(factory.m_topLevelDestPaths[0], c.top);
  }
}

}  // namespace
