// Small files put on disk by the file threads: deferred entries come out as the writing thread
// described them (data, owner, mode, times), a failure leaves nothing at the name and says why,
// a deferred file made on the writing thread after all goes on as any file, files kept back for a
// sleeping thread are never left behind, another thread starts only when those in use do not
// keep up, and the names of folders the job made are known absent until made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KyFileText.h"
#include "KyTempFolder.h"
#include "KyWait.h"
#include "fs/KyFilePool.h"
#include "fs/KyItemEntry.h"
#include "fs/KyRestoreFs.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class KyFilePoolTest : public KyTempFolderTest {
 protected:
  KyFilePoolTest() : KyTempFolderTest("kypool") {}
  void SetUp() override {
    KyTempFolderTest::SetUp();
    ASSERT_EQ(::mkdir(path("dest").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("outside").c_str(), 0755), 0);
    KyRestoreFs::ForgetCreatedLinks();
    KyRestoreFs::ConfineBelow(path("dest"));
  }
  void TearDown() override {
    KyFsFaults::Clear();
    KyRestoreFs::ConfineBelow("");
    KyRestoreFs::ForgetCreatedLinks();
    KyTempFolderTest::TearDown();
  }
  std::string dest(const std::string& name) const { return path("dest/" + name); }

  // A deferred file at `name` with its data, owner, mode and times given, nothing made yet.
  std::shared_ptr<KyItemEntry> deferred(const std::string& name, const std::string& data,
                                        mode_t mode, time_t mtime, bool knownAbsent = true) {
    auto entry = std::make_shared<KyItemEntry>();
    KyItemEntry::Spec spec;
    spec.deferred = true;
    spec.knownAbsent = knownAbsent;
    if (entry->create(dest(name), spec) != 0) {
      ADD_FAILURE() << entry->lastError();
      return nullptr;
    }
    EXPECT_TRUE(entry->deferred());
    EXPECT_EQ(entry->fd(), -1);
    entry->appendData(data.data(), data.size());
    EXPECT_EQ(entry->setOwner(1234, 5678), 0);
    EXPECT_EQ(entry->setMode(mode), 0);
    const struct timespec times[2] = {{mtime - 10, 0}, {mtime, 0}};
    EXPECT_EQ(entry->setTimes(times), 0);
    return entry;
  }
};

TEST_F(KyFilePoolTest, FilesOfManyFoldersComeOutAsHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  KyFilePool pool(3, 1 << 20);  // little room: the writing thread waits for it now and then
  struct Handed {
    std::string name;
    std::string data;
    mode_t mode;
    time_t mtime;
    std::shared_ptr<const KyFilePool::Outcome> outcome;
  };
  std::vector<Handed> handed;
  for (int folder = 0; folder < 6; ++folder) {
    const std::string dir = "d" + std::to_string(folder);
    ASSERT_EQ(::mkdir(dest(dir).c_str(), 0755), 0);
    for (int file = 0; file < 25; ++file) {
      Handed h;
      h.name = dir + "/f" + std::to_string(file);
      h.data = std::string(static_cast<size_t>(file * 997 % 70000), char('a' + file % 26));
      h.mode = file % 2 ? 0640 : 0755;
      h.mtime = 1500000000 + folder * 100 + file;
      auto entry = deferred(h.name, h.data, h.mode, h.mtime);
      ASSERT_NE(entry, nullptr);
      h.outcome = pool.hand(std::move(entry));
      handed.push_back(h);
    }
  }
  pool.waitAll();
  for (const Handed& h : handed) {
    SCOPED_TRACE(h.name);
    ASSERT_TRUE(h.outcome->done());
    EXPECT_EQ(h.outcome->error(), 0) << h.outcome->reason();
    EXPECT_FALSE(pool.holds(dest(h.name)));
    struct stat st;
    ASSERT_EQ(::lstat(dest(h.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, h.mode);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mtime, h.mtime);
    EXPECT_EQ(kySlurp(dest(h.name)), h.data);
  }
}

// The paths of files done are forgotten once a few thousand are remembered, and the next files
// take their places: a file handed over after that is held until it is done, as any other.
TEST_F(KyFilePoolTest, FilesHandedAfterOthersWereForgottenAreHeldUntilDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  KyFilePool pool(2, 1 << 20);
  std::vector<std::string> names;
  // The second round's files come once the first round's are done, and more are remembered by
  // then than the pool keeps: they take the first round's places.
  for (int round = 0; round < 2; ++round) {
    for (int folder = 0; folder < 50; ++folder) {
      const std::string dir = "r" + std::to_string(round) + "d" + std::to_string(folder);
      ASSERT_EQ(::mkdir(dest(dir).c_str(), 0755), 0);
      for (int file = 0; file < 90; ++file) {
        const std::string name = dir + "/f" + std::to_string(file);
        auto entry = deferred(name, "x", 0644, 1500000000);
        ASSERT_NE(entry, nullptr);
        pool.hand(std::move(entry));
        // Kept back with the folder being filled: not done yet.
        EXPECT_TRUE(pool.holds(dest(name))) << name;
        names.push_back(name);
      }
    }
    pool.waitAll();
  }
  for (const std::string& name : names) EXPECT_FALSE(pool.holds(dest(name))) << name;
}

// Once every file is done, every entry is back with the writing thread and freed by waitAll:
// nothing a file's data was kept in (a received chunk) stays held by a file thread.
TEST_F(KyFilePoolTest, EveryEntryIsBackAndFreedWhenAllFilesAreDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  const std::string data = "kept where it arrived";
  auto chunk = std::make_shared<std::string>(data);
  KyFilePool pool(2, 1 << 20);
  std::vector<std::shared_ptr<const KyFilePool::Outcome>> outcomes;
  for (int folder = 0; folder < 3; ++folder) {
    const std::string dir = "k" + std::to_string(folder);
    ASSERT_EQ(::mkdir(dest(dir).c_str(), 0755), 0);
    for (int file = 0; file < 45; ++file) {
      auto entry = deferred(dir + "/f" + std::to_string(file), "", 0644, 1500000000);
      ASSERT_NE(entry, nullptr);
      ASSERT_TRUE(entry->keepDataInPlace(chunk->data(), chunk->size(), chunk));
      entry->appendData(chunk->data(), chunk->size());
      outcomes.push_back(pool.hand(std::move(entry)));
    }
  }
  pool.waitAll();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome->done());
    EXPECT_EQ(outcome->error(), 0) << outcome->reason();
  }
  EXPECT_EQ(chunk.use_count(), 1) << "entries still held past waitAll";
  EXPECT_EQ(kySlurp(dest("k2/f44")), data);
}

// A folder's files go to their thread once the writing thread has left the folder: at once
// when the thread is awake or has enough to do, else when the writing thread is about to wait
// (passHeld), has handed over a few hundred files since (their results wait behind them), or
// waits for them (waitAll). The folder being filled is not given away early.
TEST_F(KyFilePoolTest, FilesKeptForASleepingThreadGoWhenTheWriterWaits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  struct Row {
    const char* what;
    int files;       // in the folder left
    int after;       // files handed over in the next folder
    bool passHeld;   // the writing thread is about to wait
    bool doneEarly;  // the folder left is on disk before waitAll
  } rows[] = {
      {"a few files, the writer goes on", 3, 1, false, false},
      {"a few files, the writer is about to wait", 3, 1, true, true},
      {"enough to wake the thread for", 40, 1, false, true},
      {"a few files, many handed over after them", 3, 300, false, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string left = "left" + std::to_string(n);
    const std::string filling = "filling" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dest(left).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dest(filling).c_str(), 0755), 0);
    KyFilePool pool(1, 1 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its thread is asleep
    std::vector<std::shared_ptr<const KyFilePool::Outcome>> early;
    for (int i = 0; i < row.files; ++i) {
      early.push_back(pool.hand(deferred(left + "/f" + std::to_string(i), "data", 0644, 1)));
    }
    std::shared_ptr<const KyFilePool::Outcome> last;
    for (int i = 0; i < row.after; ++i) {
      last = pool.hand(deferred(filling + "/f" + std::to_string(i), "data", 0644, 1));
    }
    if (row.passHeld) pool.passHeld();
    const auto allDone = [&] {
      for (const auto& outcome : early) {
        if (!outcome->done()) return false;
      }
      return true;
    };
    EXPECT_EQ(kyEventually(allDone, 2000), row.doneEarly);
    EXPECT_FALSE(last->done()) << "the folder being filled stays with the writing thread";
    pool.waitAll();
    EXPECT_TRUE(allDone());
    EXPECT_TRUE(last->done());
    EXPECT_EQ(kySlurp(dest(left + "/f0")), "data");
    EXPECT_EQ(kySlurp(dest(filling + "/f0")), "data");
  }
}

// One thread takes the files while it keeps up; another starts when the writing thread waits
// for room again soon after it last did, never more than the most. The files of one folder stay
// with the writing thread until it waits (or a few thousand of them wait), so a file that does
// not fit beside those waiting makes it wait, whatever the threads have done by then.
TEST_F(KyFilePoolTest, AnotherThreadStartsOnlyWhenTheWriterKeepsWaitingForRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  const size_t room = 64 << 10;
  const std::string half((33 << 10), 'h');    // two of them do not fit the room
  const std::string large((100 << 10), 'L');  // never fits beside another
  const std::string tiny = "tiny";
  struct Piece {
    int count;
    const std::string* data;
  };
  struct Row {
    const char* what;
    std::vector<Piece> pieces;  // handed over in this order, into one folder
    size_t threads;
  } rows[] = {
      {"small files that fit the room", {{50, &tiny}}, 1},
      {"one wait", {{2, &half}}, 1},
      {"a second wait soon after the first", {{3, &half}}, 2},
      {"waits far apart", {{2, &half}, {5000, &tiny}, {1, &large}}, 1},
      {"the writer waits again and again", {{6, &half}}, 3},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = "grow" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dest(dir).c_str(), 0755), 0);
    KyFilePool pool(3, room);
    struct Handed {
      std::string name;
      const std::string* data;
      std::shared_ptr<const KyFilePool::Outcome> outcome;
    };
    std::vector<Handed> handed;
    for (const Piece& piece : row.pieces) {
      for (int i = 0; i < piece.count; ++i) {
        const std::string name = dir + "/f" + std::to_string(handed.size());
        auto entry = deferred(name, *piece.data, 0644, 1500000000);
        ASSERT_NE(entry, nullptr);
        handed.push_back({name, piece.data, pool.hand(std::move(entry))});
      }
    }
    pool.waitAll();
    EXPECT_EQ(pool.threadsInUse(), row.threads);
    for (const Handed& h : handed) {
      ASSERT_TRUE(h.outcome->done());
      ASSERT_EQ(h.outcome->error(), 0) << h.outcome->reason();
    }
    for (const Handed* h : {&handed.front(), &handed.back()}) {
      EXPECT_EQ(kySlurp(dest(h->name)), *h->data) << h->name;
    }
  }
}

TEST_F(KyFilePoolTest, AFailedFileLeavesNothingAtItsNameAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  struct Row {
    const char* what;
    KyFsOp op;
    int error;
    const char* call;
    bool knownAbsent;  // made at its name (else unnamed and linked there)
  } rows[] = {
      {"its data cannot be written", KyFsOp::Write, EIO, "write(", true},
      {"the destination is full", KyFsOp::Write, ENOSPC, "write(", true},
      {"its owner cannot be set", KyFsOp::Fchown, EPERM, "fchown(", true},
      {"its times cannot be set", KyFsOp::Times, EIO, "futimens(", true},
      {"its own mode cannot replace the marker", KyFsOp::Fchmod, EIO, "fchmod(", true},
      {"it cannot be closed at its name", KyFsOp::Close, EIO, "close(", true},
      {"it cannot be put at its name", KyFsOp::Link, EIO, "link(", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "f" + std::to_string(n++);
    auto entry = deferred(name, "some data", 0644, 1500000000, row.knownAbsent);
    ASSERT_NE(entry, nullptr);
    KyFsFaults::Arm(row.op, 0, row.error);
    std::shared_ptr<const KyFilePool::Outcome> outcome;
    {
      KyFilePool pool(2, 1 << 20);
      outcome = pool.hand(std::move(entry));
      EXPECT_TRUE(pool.holds(dest(name)) || outcome->done());
    }  // the pool finishes what it was given before it goes
    KyFsFaults::Clear();
    ASSERT_TRUE(outcome->done());
    EXPECT_EQ(outcome->error(), row.error);
    EXPECT_EQ(outcome->reason().rfind(std::string(row.call) + dest(name), 0), 0u)
        << outcome->reason();
    EXPECT_FALSE(exists(dest(name)));
    EXPECT_FALSE(exists(dest(KyItemEntry::privateName(name))));
  }
}

TEST_F(KyFilePoolTest, ADeferredFileReplacesAPlantedHardLinkWithoutWritingThroughIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  std::ofstream(path("outside/victim")) << "victim";
  ASSERT_EQ(::chmod(path("outside/victim").c_str(), 0600), 0);
  ASSERT_EQ(::link(path("outside/victim").c_str(), dest("item").c_str()), 0);
  auto entry = deferred("item", "restored", 04755 & 0777, 1500000000, false);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->replacesExisting());
  KyFilePool pool(1, 1 << 20);
  const auto outcome = pool.hand(std::move(entry));
  pool.waitAll();
  EXPECT_EQ(outcome->error(), 0) << outcome->reason();
  EXPECT_EQ(kySlurp(dest("item")), "restored");
  struct stat st;
  ASSERT_EQ(::stat(path("outside/victim").c_str(), &st), 0);
  EXPECT_EQ(kySlurp(path("outside/victim")), "victim");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(KyFilePoolTest, ADeferredFileMadeNowGoesOnAsAnyFile) {
  auto entry = deferred("late", "first part ", 0640, 1500000000);
  ASSERT_NE(entry, nullptr);
  if (::geteuid() != 0) {
    // Not root: the owner of the deferred file cannot be given, and the realize says so.
    EXPECT_NE(entry->realize(), 0);
    return;
  }
  EXPECT_FALSE(exists(dest("late")));
  ASSERT_EQ(entry->realize(), 0) << entry->lastError();
  ASSERT_GE(entry->fd(), 0);
  EXPECT_FALSE(entry->deferred());
  // The data so far is in the file; more goes through the descriptor.
  ASSERT_EQ(::write(entry->fd(), "and the rest", 12), 12);
  const struct timespec times[2] = {{1400000000, 0}, {1400000000, 0}};
  ASSERT_EQ(entry->setTimes(times), 0);
  ASSERT_EQ(entry->commit(), 0) << entry->lastError();
  EXPECT_EQ(kySlurp(dest("late")), "first part and the rest");
  struct stat st;
  ASSERT_EQ(::lstat(dest("late").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_mtime, 1400000000);
}

// A deferred file's first data may be kept where it was received (the memory the archive reader
// received it in): the file gets it, and the memory is only read. Data after it, or in place of
// data never counted (its payload was lost), goes to a room of the entry's own; the memory is
// held until the entry goes, or until its bytes are in such a room.
TEST_F(KyFilePoolTest, DataKeptWhereItArrivedIsWrittenOutAndNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners, unnamed files)";
  struct Case {
    const char* name;
    bool counted;      // the data kept is appended (its payload arrived sound)
    std::string more;  // data after it
    const char* file;  // what the file holds
  };
  const Case cases[] = {
      {"alone", true, "", "received here"},
      {"then more", true, " and more after it", "received here and more after it"},
      {"lost, then other data", false, "other data", "other data"},
  };
  const std::string received = "received here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto memory = std::make_shared<const std::string>(received);
    {
      auto entry = deferred(c.name, "", 0644, 1500000000);
      ASSERT_NE(entry, nullptr);
      ASSERT_TRUE(entry->keepDataInPlace(memory->data(), memory->size(), memory));
      EXPECT_EQ(memory.use_count(), 2);
      if (c.counted) entry->appendData(memory->data(), received.size());
      if (!c.more.empty()) {
        char* room = entry->dataRoom(c.more.size());
        ASSERT_NE(room, nullptr);
        EXPECT_TRUE(room < memory->data() || room >= memory->data() + memory->size());
        std::copy(c.more.begin(), c.more.end(), room);
        entry->appendData(room, c.more.size());
        EXPECT_EQ(memory.use_count(), 1);
      }
      // Only the first data is kept so.
      EXPECT_FALSE(entry->keepDataInPlace("x", 1, std::make_shared<int>(0)));
      ASSERT_EQ(entry->commit(), 0) << entry->lastError();
      EXPECT_EQ(kySlurp(dest(c.name)), c.file);
    }
    EXPECT_EQ(memory.use_count(), 1);
    EXPECT_EQ(*memory, received);
  }
}

TEST_F(KyFilePoolTest, NamesOfAFolderTheJobMadeAreKnownAbsentUntilMade) {
  // A folder made by the job's own step, and one that was there before.
  KyItemEntry folder;
  KyItemEntry::Spec spec;
  spec.kind = KyItemEntry::Folder;
  spec.mode = 0755;
  ASSERT_EQ(folder.create(dest("made/"), spec), 0) << folder.lastError();
  ASSERT_EQ(::mkdir(dest("there").c_str(), 0755), 0);
  const std::string made = dest("made");
  EXPECT_TRUE(KyRestoreFs::KnownAbsent(made + "/x"));
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(dest("there/x"))) << "a folder not made by the job";
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(made)) << "the folder itself was made";

  // Every spelling of the same name agrees; ".." is never known.
  auto entry = deferred("made/x", "x", 0644, 1500000000);
  ASSERT_NE(entry, nullptr);
  for (const std::string& spelling :
       {made + "/x", made + "//x", made + "/./x", made + "/x/", path("dest//made/x")}) {
    SCOPED_TRACE(spelling);
    EXPECT_FALSE(KyRestoreFs::KnownAbsent(spelling)) << "a name the job made";
  }
  EXPECT_TRUE(KyRestoreFs::KnownAbsent(made + "//y"));
  // A name that starts with '.' is never spelled the plain way, and agrees as well.
  auto dotted = deferred("made/.x", "x", 0644, 1500000000);
  ASSERT_NE(dotted, nullptr);
  for (const std::string& spelling : {made + "/.x", made + "/./.x", made + "//.x/"}) {
    SCOPED_TRACE(spelling);
    EXPECT_FALSE(KyRestoreFs::KnownAbsent(spelling)) << "a name the job made";
  }
  EXPECT_TRUE(KyRestoreFs::KnownAbsent(made + "/.y"));
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(made + "/../made/y"));
  EXPECT_FALSE(KyRestoreFs::KnownAbsent("made/y")) << "a relative path";

  // A name made another way (by path) makes every fresh folder unknown.
  const int fd = KyRestoreFs::open((made + "/z").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(made + "/y"));
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(made + "/z"));

  // A folder made again (it was removed) holds nothing again.
  KyItemEntry remade;
  ASSERT_EQ(remade.create(dest("remade/"), spec), 0) << remade.lastError();
  KyRestoreFs::RecordNameMade(dest("remade/x"));
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(dest("remade/x")));
  KyRestoreFs::RecordFreshFolder(dest("remade"));
  EXPECT_TRUE(KyRestoreFs::KnownAbsent(dest("remade/x"))) << "made in the folder before";

  // A new job knows nothing either.
  KyItemEntry again;
  ASSERT_EQ(again.create(dest("made2/"), spec), 0) << again.lastError();
  EXPECT_TRUE(KyRestoreFs::KnownAbsent(dest("made2/y")));
  KyRestoreFs::ForgetCreatedLinks();
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(dest("made2/y")));
}

// The names kept are bounded: a folder that reaches the bound alone is forgotten (its names are
// looked at from then on, never taken as absent), and the next fresh folder is known again.
TEST_F(KyFilePoolTest, AFreshFolderOfVeryManyNamesIsForgottenNotTakenForEmpty) {
  KyItemEntry folder;
  KyItemEntry::Spec spec;
  spec.kind = KyItemEntry::Folder;
  spec.mode = 0755;
  // A small folder with one name made, then a big one filled past the bound.
  KyRestoreFs::RecordFreshFolder(dest("small"));
  KyRestoreFs::RecordNameMade(dest("small/made"));
  ASSERT_EQ(folder.create(dest("big/"), spec), 0) << folder.lastError();
  const std::string big = dest("big");
  const int names = 70000;
  for (int i = 0; i < names; ++i) KyRestoreFs::RecordNameMade(big + "/n" + std::to_string(i));
  for (int i : {0, 1, names / 2, names - 1}) {
    EXPECT_FALSE(KyRestoreFs::KnownAbsent(big + "/n" + std::to_string(i))) << "made: n" << i;
  }
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(big + "/other")) << "forgotten, so looked at";
  // The small folder, left before, is forgotten with the names made in it: never taken for empty.
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(dest("small/made")));
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(dest("small/other")));

  KyItemEntry next;
  ASSERT_EQ(next.create(dest("next/"), spec), 0) << next.lastError();
  EXPECT_TRUE(KyRestoreFs::KnownAbsent(dest("next/y")));
  KyRestoreFs::ForgetCreatedLinks();
}

// Folders that hold nothing count towards the bound too: past it the earlier ones are forgotten
// (looked at again), so a tree of very many empty folders is not remembered whole.
TEST_F(KyFilePoolTest, VeryManyEmptyFreshFoldersAreForgottenPastTheBound) {
  const int folders = 70000;
  for (int i = 0; i < folders; ++i) KyRestoreFs::RecordFreshFolder(dest("e" + std::to_string(i)));
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(dest("e0/y"))) << "forgotten, so looked at";
  EXPECT_TRUE(KyRestoreFs::KnownAbsent(dest("e" + std::to_string(folders - 1) + "/y")));
  KyRestoreFs::ForgetCreatedLinks();
}

// A restore fills folder after folder: once the names of all of them reach the bound, the
// folders left before are forgotten, while the one being filled and every later one stay known
// (their new names cost no look).
TEST_F(KyFilePoolTest, FoldersFilledPastTheBoundOnNamesStayKnownAbsent) {
  const int folders = 900;
  const int perFolder = 100;
  auto name = [&](int f, int n) {
    return dest("tree/d" + std::to_string(f) + "/f" + std::to_string(n));
  };
  for (int f = 0; f < folders; ++f) {
    KyRestoreFs::RecordFreshFolder(dest("tree/d" + std::to_string(f)));
    for (int n = 0; n < perFolder; ++n) {
      EXPECT_TRUE(KyRestoreFs::KnownAbsent(name(f, n))) << name(f, n);
      KyRestoreFs::RecordNameMade(name(f, n));
      EXPECT_FALSE(KyRestoreFs::KnownAbsent(name(f, n))) << name(f, n);
    }
    if (HasFailure()) break;
  }
  EXPECT_FALSE(KyRestoreFs::KnownAbsent(name(0, perFolder))) << "an early folder is forgotten";
  KyRestoreFs::ForgetCreatedLinks();
}

TEST_F(KyFilePoolTest, AFolderTheJobMadeHasNoDefaultAclUntilTheJobSetsOne) {
  KyItemEntry::Spec spec;
  spec.kind = KyItemEntry::Folder;
  spec.mode = 0755;
  // Made in a folder without a default ACL, and in one with one.
  KyItemEntry plain;
  ASSERT_EQ(plain.create(dest("plain/"), spec), 0) << plain.lastError();
  ASSERT_EQ(::mkdir(dest("inherits").c_str(), 0755), 0);
  acl_t acl = acl_from_text("user::rwx\ngroup::r-x\nother::---");
  ASSERT_NE(acl, nullptr);
  const int rc = acl_set_file(dest("inherits").c_str(), ACL_TYPE_DEFAULT, acl);
  acl_free(acl);
  if (rc != 0) GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
  KyItemEntry inner;
  ASSERT_EQ(inner.create(dest("inherits/inner/"), spec), 0) << inner.lastError();
  EXPECT_TRUE(KyRestoreFs::FolderKnownWithoutDefaultAcl(dest("plain/x")));
  EXPECT_FALSE(KyRestoreFs::FolderKnownWithoutDefaultAcl(dest("inherits/inner/x")))
      << "it took its folder's default ACL";
  EXPECT_FALSE(KyRestoreFs::FolderKnownWithoutDefaultAcl(dest("inherits/x")))
      << "a folder not made by the job";
  // A file in the new folder asks nothing, and finds what the folder has.
  auto inPlain = deferred("plain/x", "x", 0644, 1500000000);
  ASSERT_NE(inPlain, nullptr);
  EXPECT_FALSE(inPlain->folderHasDefaultAcl());

  // Once the job has set a default ACL anywhere, nothing is known without a look: the folder
  // just asked about is asked again.
  acl_t later = acl_from_text("user::rwx\ngroup::r-x\nother::---");
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(acl_set_file(dest("plain").c_str(), ACL_TYPE_DEFAULT, later), 0);
  acl_free(later);
  KyRestoreFs::NoteDefaultAclSet();
  EXPECT_FALSE(KyRestoreFs::FolderKnownWithoutDefaultAcl(dest("plain/x")));
  auto afterSet = deferred("plain/y", "y", 0644, 1500000000);
  ASSERT_NE(afterSet, nullptr);
  EXPECT_TRUE(afterSet->folderHasDefaultAcl());
  KyItemEntry made;
  ASSERT_EQ(made.create(dest("plain/later/"), spec), 0) << made.lastError();
  EXPECT_FALSE(KyRestoreFs::FolderKnownWithoutDefaultAcl(dest("plain/later/x")));
  // A new job starts without.
  KyRestoreFs::ForgetCreatedLinks();
  KyItemEntry next;
  ASSERT_EQ(next.create(dest("next/"), spec), 0) << next.lastError();
  EXPECT_TRUE(KyRestoreFs::FolderKnownWithoutDefaultAcl(dest("next/x")));
}

}  // namespace
