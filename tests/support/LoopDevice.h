// Loop devices, images and mounts for the tests that need real block devices (label `root`).
//
// LoopDevice attaches a backing file with `losetup -f --show` (run without a shell) and detaches
// it in its destructor; TestMount mounts with mount(2) and unmounts in its destructor. Tests call
// LoopDevice::skipReason() first and GTEST_SKIP with it when it is not empty.
#ifndef KY_TESTS_SUPPORT_LOOPDEVICE_H
#define KY_TESTS_SUPPORT_LOOPDEVICE_H

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "volume/KyMntTab.h"
#include "volume/KyProcess.h"

class LoopDevice {
 public:
  // "" when this process can attach loop devices, else why not.
  static std::string skipReason() {
    if (::geteuid() != 0) return "needs root for loop devices";
    if (::access("/dev/loop-control", F_OK) != 0) return "needs loop devices (/dev/loop-control)";
    std::string out, err;
    if (KyProcess::system({"losetup", "--version"}, out, err) != 0) return "needs losetup";
    return "";
  }

  // Makes (or resizes) `backingFile` to `bytes` when bytes > 0 and attaches it.
  explicit LoopDevice(const std::string& backingFile, long long bytes = 0) {
    if (bytes > 0) {
      int fd = ::open(backingFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, bytes) != 0) {
        m_error = "cannot size " + backingFile;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
    std::string out, err;
    if (KyProcess::system({"losetup", "-f", "--show", backingFile}, out, err) != 0) {
      m_error = "losetup failed: " + err;
      return;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    m_device = out;
  }
  ~LoopDevice() {
    if (m_device.empty()) return;
    // Whatever a test left mounted goes first, or the detach would only be deferred.
    for (const std::string& mountPoint : mountPointsOf(m_device)) ::umount2(mountPoint.c_str(), 0);
    std::string out, err;
    KyProcess::system({"losetup", "-d", m_device}, out, err);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& device() const { return m_device; }
  const std::string& error() const { return m_error; }

  // Mount points of `device` now, from the mount table (by device number).
  static std::vector<std::string> mountPointsOf(const std::string& device) {
    std::vector<std::string> out;
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return out;
    std::vector<KyMntTab::Entry> entries;
    KyMntTab::getAll(entries);
    for (const KyMntTab::Entry& e : entries) {
      if (e.devno == st.st_rdev) out.push_back(e.mountDir);
    }
    return out;
  }

  // The mount-table entry mounted at `dir`, or an entry with an empty mountDir.
  static KyMntTab::Entry mountAt(const std::string& dir) {
    std::vector<KyMntTab::Entry> entries;
    KyMntTab::getAll(entries);
    KyMntTab::Entry found;
    for (const KyMntTab::Entry& e : entries) {
      if (e.mountDir == dir) found = e;
    }
    return found;
  }

 private:
  std::string m_device;  // "/dev/loopN", empty when not attached
  std::string m_error;   // why not
};

// A mount made by a test, unmounted (when still mounted) at destruction.
class TestMount {
 public:
  TestMount(const std::string& device, const std::string& dir, const std::string& type,
            unsigned long flags = 0, const char* data = nullptr)
      : m_dir(dir) {
    ::mkdir(dir.c_str(), 0700);
    m_ok = ::mount(device.c_str(), dir.c_str(), type.c_str(), flags, data) == 0;
  }
  ~TestMount() {
    while (!LoopDevice::mountAt(m_dir).mountDir.empty()) {
      if (::umount2(m_dir.c_str(), 0) != 0) break;
    }
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool ok() const { return m_ok; }

 private:
  std::string m_dir;  // mount point
  bool m_ok;          // the mount succeeded
};

// Runs a program (no shell) and gives its exit status; output goes to `out` when given.
inline int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string o, e;
  int rc = KyProcess::system(argv, o, e);
  if (out) *out = o + e;
  return rc;
}

// Reads a whole file; "" when it cannot be read.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif  // KY_TESTS_SUPPORT_LOOPDEVICE_H
