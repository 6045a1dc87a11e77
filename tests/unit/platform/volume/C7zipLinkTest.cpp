// Archive unpacking and links: an entry that is a hard link to a file outside the target folder
// (a tar archive, readable when the handler accepts every format) must not be made, and its data
// must never reach the linked file.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "KyTestEnv.h"
#include "LoopDevice.h"
#include "volume/C7zip.h"

namespace {

// A tar archive with one hard-link entry "config" to `linkTarget`, carrying `data`.
void writeHardLinkTar(const std::string& archivePath, const std::string& linkTarget,
                      const std::string& data) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(a, archivePath.c_str()));
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "config");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_hardlink(e, linkTarget.c_str());
  archive_entry_set_perm(e, 0600);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(a, e));
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

TEST(C7zipLinkTest, HardLinkEntriesAreRefused) {
  KyTestEnv env;
  const std::string victim = env.path("victim.txt");
  env.writeFile(victim, "original\n");
  const struct {
    const char* name;
    std::string target;
  } rows[] = {
      {"absolute target outside the folder", victim},
      {"relative target climbing out", "../victim.txt"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string archivePath = env.path("link" + std::to_string(n) + ".tar");
    const std::string out = env.path("out" + std::to_string(n++));
    writeHardLinkTar(archivePath, row.target, "overwritten\n");
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    C7zip zip(env.dir(), 0);  // every format
    EXPECT_TRUE(zip.ExtractFilesFromArchive(archivePath, out).IsError());
    EXPECT_EQ("original\n", readWholeFile(victim));
    struct stat st {};
    EXPECT_NE(0, ::lstat((out + "/config").c_str(), &st));
    ASSERT_EQ(0, ::stat(victim.c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);
  }
}

}  // namespace
