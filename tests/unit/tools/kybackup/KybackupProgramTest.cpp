// The kybackup program: its flags, exit statuses and messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Catalogue.h"
#include "KyarcTestReader.h"

using kybackup_test::RunProgram;
using kybackup_test::TempDir;

namespace {

// Runs the kybackup executable as a child process and judges it from outside: by exit status, by
// printed text and by what it leaves in the archive folder. Each test builds its input under its
// own TempDir, passes RunProgram an argument vector that starts with the program path, and
// compares the status with 0 for success or 2 for a refused or failed run. Tests of successful
// backups then inspect the result, reading the catalogue back through ReadCatalogue or checking
// archive files with stat.
const std::string kProgram = KYBACKUP_PROGRAM;

TEST(KybackupProgramTest, BadUsageExitsWithTwoAndSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // first line on stderr
  };
  // The paths are placeholders. Since the expected message is about the arguments, they have to be
  // checked before /x is opened. The last case parses as a number but is refused for being zero,
  // while 12Q fails on its suffix.
  const std::vector<Case> cases = {
      {{}, "usage: kybackup files SRC --out DIR [--max-archive-bytes N]"},
      {{"copy", "/x", "--out", "/y"}, "kybackup: unknown mode 'copy'"},
      {{"files", "/x"}, "kybackup: --out is missing"},
      {{"files", "--out", "/y"}, "kybackup: SRC is missing"},
      {{"volume", "--out", "/y"}, "kybackup: DEVICE is missing"},
      {{"files", "/x", "--out"}, "kybackup: --out needs a folder"},
      {{"files", "/x", "/z", "--out", "/y"}, "kybackup: more than one SRC"},
      {{"files", "/x", "--out", "/y", "--max-archive-bytes", "12Q"},
       "kybackup: --max-archive-bytes needs a byte count"},
      {{"files", "/x", "--out", "/y", "--no-fs-bitmap"},
       "kybackup: unknown option '--no-fs-bitmap'"},
      {{"volume", "/x", "--out", "/y", "--max-extent-bytes", "0"},
       "kybackup: --max-extent-bytes needs a positive byte count"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(RunProgram(argv, &output), 2) << output;
    // Only the first line is compared, so further usage text may follow. Without a newline, find
    // gives npos and substr keeps the whole output.
    EXPECT_EQ(output.substr(0, output.find('\n')), c.message);
  }
}

TEST(KybackupProgramTest, FilesLeavesOutAnArchiveFolderInsideTheTree) {
  TempDir tmp;
  std::string src = tmp.sub("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  int fd = open((src + "/a").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "data", 4), 4);
  close(fd);
  // Neither folder exists yet. The parent is there by the time the tree is walked, which is why it
  // counts as an item: src, a and archive make the 3 items, and only a brings data, 4 bytes.
  std::string out = src + "/archive/inner";  // made with its parent
  std::string output;
  ASSERT_EQ(RunProgram({kProgram, "files", src, "--out", out}, &output), 0) << output;
  EXPECT_EQ(output,
            "kybackup: 3 items, 4 data bytes, 0 hole bytes, 1 archive file(s) in " + out + "\n");
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string error;
  ASSERT_TRUE(kybackup::ReadCatalogue(out, catalogue, error)) << error;
  std::vector<std::string> paths;
  for (const auto& e : catalogue) paths.push_back(e.path);
  // The archive folder's parent is an ordinary folder of the tree; the folder itself is not.
  EXPECT_EQ(paths, (std::vector<std::string>{src, src + "/a", src + "/archive"}));

  // A second backup into the same folder would mix two archives.
  EXPECT_EQ(RunProgram({kProgram, "files", src, "--out", out}, &output), 2);
  EXPECT_EQ(output, "kybackup: " + out + " already holds an archive\n");
}

TEST(KybackupProgramTest, MissingSourceFailsWithTwo) {
  TempDir tmp;
  std::string output;
  EXPECT_EQ(RunProgram({kProgram, "files", tmp.sub("none"), "--out", tmp.sub("out")}, &output), 2);
  EXPECT_EQ(output, "kybackup: lstat(" + tmp.sub("none") + "): No such file or directory\n");
  // A separate output folder keeps this run independent of anything the first one left behind.
  EXPECT_EQ(RunProgram({kProgram, "volume", tmp.sub("none"), "--out", tmp.sub("out2")}, &output),
            2);
  EXPECT_EQ(output, "kybackup: open(" + tmp.sub("none") + "): No such file or directory\n");
}

TEST(KybackupProgramTest, VolumeSplitsAtTheArchiveLimit) {
  TempDir tmp;
  std::string image = tmp.sub("v.img");
  std::string output;
  // Given a size, mkfs.ext4 creates the image file itself; -F makes it accept a regular file
  // instead of a block device.
  ASSERT_EQ(RunProgram({"mkfs.ext4", "-F", "-q", image, "8M"}, &output), 0) << output;
  std::string out = tmp.sub("out");
  ASSERT_EQ(
      RunProgram({kProgram, "volume", image, "--out", out, "--max-archive-bytes", "256K"}, &output),
      0)
      << output;
  // The extent count depends on how mkfs lays out the volume, so only the text after the number is
  // matched.
  EXPECT_NE(output.find(" extents of volume " + image + " (ext4, allocation bitmap), "),
            std::string::npos)
      << output;
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string error;
  ASSERT_TRUE(kybackup::ReadCatalogue(out, catalogue, error)) << error;
  // This must stop the test on a short catalogue, because back() on an empty vector is undefined.
  ASSERT_GT(catalogue.size(), 2u);
  EXPECT_GT(catalogue.back().archiveFileId, 2u);
  // Takes the last entry's id as the highest. Every id from 1 up to it must have a file, so a gap
  // in the numbering fails at stat.
  for (uint32_t id = 1; id <= catalogue.back().archiveFileId; ++id) {
    struct stat st;
    std::string path = out + "/" + std::to_string(id) + ".kyarc";
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // 256 << 10 is 262144 bytes, the same limit as the 256K passed above.
    EXPECT_LE(st.st_size, 256 << 10) << path;
  }
}

// The image of a device is as private as the device: archive files and catalogue 0600 and a new
// folder 0700, whatever the umask lets through; --mode asks for more, and never for less than
// the owner's read and write.
TEST(KybackupProgramTest, ArchiveFilesAndFolderArePrivateUnlessAskedOtherwise) {
  TempDir tmp;
  std::string image = tmp.sub("v.img");
  std::string output;
  ASSERT_EQ(RunProgram({"mkfs.ext4", "-F", "-q", image, "4M"}, &output), 0) << output;
  struct Case {
    std::vector<std::string> extra;
    unsigned fileMode;
    unsigned folderMode;
  };
  // The folder mode adds search permission wherever the file mode grants read: 0640 gives 0750,
  // and 0600 gives 0700.
  const std::vector<Case> cases = {
      {{}, 0600, 0700},
      {{"--mode", "0640"}, 0640, 0750},
  };
  // The child inherits this mask, so with 0 the modes found are exactly those the program asked
  // for.
  const mode_t old = umask(0);  // nothing of the result may come from a lax umask
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::string out = tmp.sub("out" + std::to_string(n++));
    std::vector<std::string> argv = {kProgram, "volume", image, "--out", out};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(RunProgram(argv, &output), 0) << output;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special
    // bit fails too.
    EXPECT_EQ(st.st_mode & 07777, c.folderMode);
    for (const std::string name : {"1.kyarc", "catalogue.tsv"}) {
      ASSERT_EQ(stat((out + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, c.fileMode) << name;
    }
  }
  umask(old);
  // 0400 is valid octal but lacks the owner's write bit, so it has to be refused.
  EXPECT_EQ(
      RunProgram({kProgram, "volume", image, "--out", tmp.sub("bad"), "--mode", "0400"}, &output),
      2);
  EXPECT_NE(output.find("--mode needs an octal file mode"), std::string::npos) << output;
}

}  // namespace
