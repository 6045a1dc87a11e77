// Which existing destinations a regular-file item replaces, under each overwrite option: one
// table of what exists x the job's options, with the outcome and code of every cell. Each cell
// runs through the seek decision first, against the same disk and the same job: it must send for
// exactly the items that the object does not keep, with the same reason, or a seek would skip an
// item the object would have written.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "ObjectFixture.h"
#include "SeekDecisionUnixFS.h"
#include "events/EvEvent.h"

namespace {

enum class Existing {
  None,
  Older,
  Same,
  NewerMtime,
  NewerCtime,
  Folder,
  Link,
  LinkOutside,
  Fifo,
  Device
};
enum class Option {
  Default,
  Overwrite,
  DoNotOverwrite,
  OnlyIfExists,
  OnlyIfExistsNoResults,
  StubsOnly,    // overwrite only stubs (no stub layer here: nothing is one)
  DeleteFirst,  // delete-before-restore: removes only what is then restored
};
enum class Kind { Restored, Skipped, Failed };

struct Cell {
  Existing existing;
  Option option;
  Kind kind;
  unsigned long code;  // the factory's code (0 for a restored item)
};

const char* name(Existing e) {
  static const char* names[] = {"none",        "older",      "same",    "newer mtime",
                                "newer ctime", "folder",     "symlink", "symlink outside",
                                "fifo",        "device node"};
  return names[static_cast<int>(e)];
}
const char* name(Option o) {
  static const char* names[] = {
      "default",    "0x4",         "do-not-overwrite", "only-if-exists", "only-if-exists+0x100",
      "stubs-only", "delete-first"};
  return names[static_cast<int>(o)];
}

constexpr unsigned long kKept = 0x17000040;         // destination not older
constexpr unsigned long kAbsent = 0x17000065;       // only-if-exists, nothing there
constexpr unsigned long kNoOverwrite = 0x1700008C;  // the job overwrites nothing
constexpr unsigned long kOpenFailed = 0x17000017;   // a folder where the file goes

using R = Kind;
using E = Existing;
using O = Option;
const Cell kCells[] = {
    {E::None, O::Default, R::Restored, 0},
    {E::None, O::Overwrite, R::Restored, 0},
    {E::None, O::DoNotOverwrite, R::Restored, 0},
    {E::None, O::OnlyIfExists, R::Skipped, kAbsent},
    {E::None, O::OnlyIfExistsNoResults, R::Restored, 0},  // 0x100 lifts only-if-exists
    {E::None, O::StubsOnly, R::Skipped, kKept},
    {E::None, O::DeleteFirst, R::Restored, 0},

    {E::Older, O::Default, R::Restored, 0},
    {E::Older, O::Overwrite, R::Restored, 0},
    {E::Older, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::Older, O::OnlyIfExists, R::Restored, 0},
    {E::Older, O::OnlyIfExistsNoResults, R::Restored, 0},
    {E::Older, O::StubsOnly, R::Skipped, kKept},
    {E::Older, O::DeleteFirst, R::Restored, 0},

    // Same mtime and ctime as the backup copy: not newer, kept.
    {E::Same, O::Default, R::Skipped, kKept},
    {E::Same, O::Overwrite, R::Restored, 0},
    {E::Same, O::DoNotOverwrite, R::Skipped, kNoOverwrite},  // checked before 0x4 is looked at
    {E::Same, O::OnlyIfExists, R::Skipped, kKept},
    {E::Same, O::OnlyIfExistsNoResults, R::Skipped, kKept},
    {E::Same, O::StubsOnly, R::Skipped, kKept},
    {E::Same, O::DeleteFirst, R::Skipped, kKept},

    {E::NewerMtime, O::Default, R::Skipped, kKept},
    {E::NewerMtime, O::Overwrite, R::Restored, 0},
    {E::NewerMtime, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::NewerMtime, O::OnlyIfExists, R::Skipped, kKept},
    {E::NewerMtime, O::OnlyIfExistsNoResults, R::Skipped, kKept},
    {E::NewerMtime, O::StubsOnly, R::Skipped, kKept},
    {E::NewerMtime, O::DeleteFirst, R::Skipped, kKept},

    {E::NewerCtime, O::Default, R::Skipped, kKept},
    {E::NewerCtime, O::Overwrite, R::Restored, 0},
    {E::NewerCtime, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::NewerCtime, O::OnlyIfExists, R::Skipped, kKept},
    {E::NewerCtime, O::OnlyIfExistsNoResults, R::Skipped, kKept},
    {E::NewerCtime, O::StubsOnly, R::Skipped, kKept},
    {E::NewerCtime, O::DeleteFirst, R::Skipped, kKept},

    // A folder where the file goes is never removed or written into.
    {E::Folder, O::Default, R::Failed, kOpenFailed},
    {E::Folder, O::Overwrite, R::Failed, kOpenFailed},
    {E::Folder, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::Folder, O::OnlyIfExists, R::Failed, kOpenFailed},
    {E::Folder, O::OnlyIfExistsNoResults, R::Failed, kOpenFailed},
    {E::Folder, O::StubsOnly, R::Skipped, kKept},
    {E::Folder, O::DeleteFirst, R::Failed, kOpenFailed},

    // A link where the file goes is replaced by the file, never written through.
    {E::Link, O::Default, R::Restored, 0},
    {E::Link, O::Overwrite, R::Restored, 0},
    {E::Link, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::Link, O::OnlyIfExists, R::Restored, 0},
    {E::Link, O::OnlyIfExistsNoResults, R::Restored, 0},
    {E::Link, O::StubsOnly, R::Skipped, kKept},
    {E::Link, O::DeleteFirst, R::Restored, 0},

    {E::LinkOutside, O::Default, R::Restored, 0},
    {E::LinkOutside, O::Overwrite, R::Restored, 0},
    {E::LinkOutside, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::LinkOutside, O::OnlyIfExists, R::Restored, 0},
    {E::LinkOutside, O::OnlyIfExistsNoResults, R::Restored, 0},
    {E::LinkOutside, O::StubsOnly, R::Skipped, kKept},
    {E::LinkOutside, O::DeleteFirst, R::Restored, 0},

    // A FIFO or device node where the file goes is replaced: never opened, never written into.
    {E::Fifo, O::Default, R::Restored, 0},
    {E::Fifo, O::Overwrite, R::Restored, 0},
    {E::Fifo, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::Fifo, O::OnlyIfExists, R::Restored, 0},
    {E::Fifo, O::OnlyIfExistsNoResults, R::Restored, 0},
    {E::Fifo, O::StubsOnly, R::Skipped, kKept},
    {E::Fifo, O::DeleteFirst, R::Restored, 0},

    {E::Device, O::Default, R::Restored, 0},
    {E::Device, O::Overwrite, R::Restored, 0},
    {E::Device, O::DoNotOverwrite, R::Skipped, kNoOverwrite},
    {E::Device, O::OnlyIfExists, R::Restored, 0},
    {E::Device, O::OnlyIfExistsNoResults, R::Restored, 0},
    {E::Device, O::StubsOnly, R::Skipped, kKept},
    {E::Device, O::DeleteFirst, R::Restored, 0},
};

class OverwriteMatrixTest : public ObjectFixture {
 protected:
  std::unique_ptr<FclRestore> session{new FclRestore()};  // the job's session (delete-first)
  EvEvent event;
};

TEST_F(OverwriteMatrixTest, EveryExistingItemUnderEveryOption) {
  const std::string outside = env.path("outside.txt");
  const std::string inside = dest + "/target.txt";
  int n = 0;
  for (const Cell& cell : kCells) {
    SCOPED_TRACE(testing::Message() << name(cell.existing) << " x " << name(cell.option));
    const std::string path = dest + "/item" + std::to_string(n++);
    env.writeFile(outside, "outside");
    env.writeFile(inside, "inside");

    // What is at the destination before, and the backup copy's times relative to it.
    const time_t base = 1600000000;
    long long mtimeShift = 0, ctimeShift = 0;  // header time minus the destination's
    switch (cell.existing) {
      case E::None:
        break;
      case E::Older:
        env.writeFile(path, "existing");
        mtimeShift = ctimeShift = 100;
        break;
      case E::Same:
        env.writeFile(path, "existing");
        break;
      case E::NewerMtime:
        env.writeFile(path, "existing");
        mtimeShift = -100;
        break;
      case E::NewerCtime:
        env.writeFile(path, "existing");
        ctimeShift = -100;
        break;
      case E::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        mtimeShift = ctimeShift = 100;
        break;
      case E::Link:
        ASSERT_EQ(::symlink(inside.c_str(), path.c_str()), 0);
        mtimeShift = ctimeShift = 100;
        break;
      case E::LinkOutside:
        ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        mtimeShift = ctimeShift = 100;
        break;
      case E::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        mtimeShift = ctimeShift = 100;
        break;
      case E::Device:
        // The kernel's null device, made here: data written into it would be lost unseen.
        if (::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) continue;
        mtimeShift = ctimeShift = 100;
        break;
    }
    QXFileHeader h = fileHeader(8);
    if (cell.existing != E::None) {
      if (cell.existing != E::Link && cell.existing != E::LinkOutside) {
        struct timeval times[2] = {{base, 0}, {base, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
      }
      const struct stat st = lstatOf(path);
      h.h_mtime = static_cast<unsigned long long>(st.st_mtime + mtimeShift);
      h.h_ctime = static_cast<unsigned long long>(st.st_ctime + ctimeShift);
    }

    unsigned long options = 0;
    if (cell.option == O::Overwrite) options |= 0x4;
    if (cell.option == O::OnlyIfExistsNoResults) options |= 0x100;
    makeFactory(options);
    factory->m_doNotOverwrite = cell.option == O::DoNotOverwrite;
    factory->m_restoreOnlyIfExists =
        cell.option == O::OnlyIfExists || cell.option == O::OnlyIfExistsNoResults;
    factory->m_overwriteStubsOnly = cell.option == O::StubsOnly;
    factory->m_owner = session.get();
    session->m_internal->SetDeleteFileBeforeRestore(cell.option == O::DeleteFirst);

    // The seek decision, before the item is sent for.
    SeekDecisionUnixFS seek;
    ASSERT_EQ(seek.init(factory.get(), session.get(), &event, false, nullptr), 1);
    ASSERT_TRUE(seek.isSeekOptimizationAvailable());
    const int sent = seek.shouldFileBeRestored(path.c_str(), static_cast<unsigned long>(h.h_mtime),
                                               0, 0, static_cast<unsigned long>(h.h_ctime));

    std::string looked;
    seek.GetRestoredPath(looked);
    EXPECT_EQ(looked, path);

    const Outcome out = restore(path, h, {bytes("restored")});
    EXPECT_EQ(out.code, cell.code);
    EXPECT_EQ(sent, cell.kind == R::Skipped ? 0 : 1) << "the seek decision disagrees";
    // The seek names an item that the job overwrites nothing of as not needed (its own code).
    if (cell.kind == R::Skipped) {
      EXPECT_EQ(seek.GetSkipReason(), cell.code == kNoOverwrite ? kKept : cell.code);
    }
    const struct stat after = lstatOf(path);
    switch (cell.kind) {
      case R::Restored:
        EXPECT_TRUE(out.restored());
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(KyTestEnv::readFile(path), "restored");
        break;
      case R::Skipped:
        EXPECT_EQ(out.opened, 1);
        EXPECT_FALSE(out.processed);
        if (cell.existing == E::None) {
          EXPECT_EQ(after.st_mode, 0u);
        }
        if (cell.existing == E::Older || cell.existing == E::Same) {
          EXPECT_EQ(KyTestEnv::readFile(path), "existing");
        }
        break;
      case R::Failed:
        EXPECT_EQ(out.opened, 0);
        EXPECT_TRUE(S_ISDIR(after.st_mode));
        break;
    }
    // Whatever a link pointed at is never touched.
    EXPECT_EQ(KyTestEnv::readFile(outside), "outside");
    EXPECT_EQ(KyTestEnv::readFile(inside), "inside");
  }
}

}  // namespace
