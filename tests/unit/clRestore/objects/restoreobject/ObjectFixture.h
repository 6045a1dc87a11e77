// A fixture for driving Unix restore objects directly: a private destination folder, a Unix
// objects factory without a session (the options word and the job options set per test), item
// headers, and one call that runs an item through open, data, holes and close the way the
// session's reader thread does.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FSRRecords.h"
#include "FsRestoreFile.h"
#include "FsRestoreUnixObjectsFactory.h"
#include "KyTestEnv.h"
#include "QXFileHeader.h"
#include "fs/KyRestoreFs.h"

extern struct passwd uPwd;
extern std::string uName;
extern bool g_impersonated;

// One step of an item's stream: data, or a hole of `hole` bytes when data is empty.
struct Step {
  std::string data;
  int hole = 0;
};
inline Step bytes(const std::string& text) { return Step{text, 0}; }
inline Step gap(int length) { return Step{std::string(), length}; }

// What the object answered for one item.
struct Outcome {
  int opened = -1;         // openObject
  bool processed = false;  // isFileProcessed after the open
  int wrote = 1;           // 0 when a data or hole step failed
  int closed = -1;         // closeObject (-1: not called)
  unsigned long code = 0;  // the factory's code at the end
  // Restored: every step taken and nothing refused.
  bool restored() const { return opened == 1 && processed && wrote == 1 && closed == 1; }
};

class ObjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dest = env.path("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    KyFsFaults::Clear();
    uName.clear();
    uPwd = passwd();
    g_impersonated = false;
    g_preserveOwnership = false;
    fileRange = fileRange_t();
    FsRestoreUnixObject::createHoles(0);
    FsRestoreUnixObject::setMinHoleSize(512);
    makeFactory(0);
  }
  void TearDown() override {
    KyFsFaults::Clear();
    uName.clear();
    uPwd = passwd();
    g_impersonated = false;
    fileRange = fileRange_t();
    FsRestoreUnixObject::createHoles(0);
  }

  // A new factory (a new job) with this options word.
  void makeFactory(unsigned long options) {
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    table[0].path = ::strdup("/src");
    char noDestination[] = "";
    factory.reset(
        new FsRestoreUnixObjectsFactory(nullptr, table, 1, noDestination, options, nullptr));
  }

  // A regular-file header owned by the test process, one link, times `when`.
  static QXFileHeader fileHeader(unsigned long long size, unsigned int mode = 0100644,
                                 unsigned long long when = 1700000000) {
    QXFileHeader h;
    h.h_mode = mode;
    h.h_size = size;
    h.h_mtime = when;
    h.h_ctime = when;
    h.h_atime = static_cast<uint32_t>(when);
    h.h_uid = ::getuid();
    h.h_gid = ::getgid();
    h.h_nlink = 1;
    h.h_inodeLow = 77;
    h.h_dev = 3;
    return h;
  }

  // A regular-file object for `path`, as the factory would prepare it.
  std::unique_ptr<FsRestoreFile> object(const std::string& path, QXFileHeader& h) {
    factory->m_fileName = path;
    factory->m_fileNameA = path;
    return std::unique_ptr<FsRestoreFile>(new FsRestoreFile(&h, factory.get()));
  }

  // Runs one item through open, its steps in order and close.
  Outcome restore(const std::string& path, QXFileHeader h, const std::vector<Step>& steps) {
    factory->beginItemResult();
    std::unique_ptr<FsRestoreFile> item = object(path, h);
    Outcome out;
    out.opened = item->openObject();
    out.processed = item->isFileProcessed();
    if (out.opened == 1) {
      for (const Step& s : steps) {
        const int rc = s.data.empty() ? item->makeHole(s.hole)
                                      : item->writeData(const_cast<char*>(s.data.data()),
                                                        static_cast<int>(s.data.size()));
        if (rc != 1) {
          out.wrote = 0;
          break;
        }
      }
      out.closed = item->closeObject();
    }
    out.code = factory->getErrCode();
    // As the session does at the item's end: the later names of its file may link to it once
    // it is whole.
    item->firstNameEnded(out.restored() && out.code == 0, nullptr);
    return out;
  }

  static struct stat lstatOf(const std::string& path) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
  }

  KyTestEnv env;                                         // settings, logs, private folder
  std::string dest;                                      // the destination folder
  std::unique_ptr<FsRestoreUnixObjectsFactory> factory;  // the job's factory
};
