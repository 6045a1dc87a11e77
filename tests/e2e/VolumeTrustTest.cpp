// Volume restores that must not pass for success: hostile archives, close-time failures, the
// destination's own mounts, two restores of one device, the causes the user is told, and the
// round trips of every file system kybackup takes onto a device that held other data.
//
// Each restore runs the kyrestore program on loop devices; a hostile archive is a genuine backup
// rewritten item by item through kybackup's writer with one thing changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriter.h"
#include "Catalogue.h"
#include "KyStorageServer.h"
#include "KyWait.h"
#include "KyarcTestReader.h"
#include "PipelineBuffer.h"
#include "QXFileHeader.h"
#include "VolumeE2ESupport.h"
#include "archive/QXFileHeaderByteOrder.h"
#include "events/EvEvent.h"
#include "msgfw/CNMessageBase.h"

namespace {

using namespace kye2e;

// One item of an archive folder, as the catalogue and the archive file hold it.
struct Item {
  std::string path;     // the catalogue's path
  uint32_t mode = 0;    // the catalogue's mode
  QXFileHeader header;  // the header, in host byte order
  std::string data;     // every data payload, joined
};

// The items of an archive folder in catalogue order.
std::vector<Item> readItems(const std::string& dir) {
  std::vector<Item> items;
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string error;
  EXPECT_TRUE(kybackup::ReadCatalogue(dir, catalogue, error)) << error;
  std::map<uint32_t, std::vector<kybackup_test::ReadBuffer>> files;
  for (const kybackup::CatalogueEntry& e : catalogue) {
    auto& buffers = files[e.archiveFileId];
    if (buffers.empty()) {
      buffers = kybackup_test::ReadArchiveFile(
          dir + "/" + std::to_string(e.archiveFileId) + ".kyarc", &error);
    }
    std::size_t i = 0;
    while (i < buffers.size() && buffers[i].fileOffset != e.offset) ++i;
    EXPECT_LT(i, buffers.size()) << e.path;
    Item item;
    item.path = e.path;
    item.mode = e.mode;
    for (; i < buffers.size(); ++i) {
      const kybackup_test::ReadBuffer& b = buffers[i];
      if (b.header.type == PL_FS_HDR) {
        ConvertQXFileHeaderByteOrder(b.payload.data(), &item.header);
      } else if (b.header.type == PL_DATA) {
        item.data.append(reinterpret_cast<const char*>(b.payload.data()), b.payload.size());
      } else if (b.header.type == PL_FS_EOF) {
        break;
      }
    }
    items.push_back(item);
  }
  return items;
}

// Writes `items` as a new archive folder through kybackup's writer; the items from index
// `newFileAt` on (when given) go to a second archive file.
void writeItems(const std::string& dir, const std::vector<Item>& items, std::size_t newFileAt = 0) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  kybackup::ArchiveWriter writer(dir, kybackup::ArchiveWriterOptions());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    writer.beginItem(item.path, item.mode, item.data.size(),
                     newFileAt != 0 && i == newFileAt ? uint64_t{1} << 40 : 0);
    writer.appendFileHeader(item.header);
    for (std::size_t at = 0; at < item.data.size(); at += kybackup::kMaxDataPayload) {
      writer.appendData(item.data.data() + at,
                        std::min<std::size_t>(kybackup::kMaxDataPayload, item.data.size() - at));
    }
    writer.appendEof();
    writer.endItem();
  }
  writer.finish();
}

void setHeaderName(QXFileHeader& header, const std::string& name) {
  std::memset(header.h_filename, 0, sizeof header.h_filename);
  std::snprintf(header.h_filename, sizeof header.h_filename, "%s", name.c_str());
  header.h_namelen = static_cast<uint32_t>(name.size() + 1);
}

// The configuration item's text with field `field` (0-based) of its device line replaced.
void setConfigField(Item& config, int field, const std::string& value) {
  std::vector<std::string> fields;
  std::string line = config.data.substr(0, config.data.find('\n'));
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  ASSERT_GT(fields.size(), static_cast<std::size_t>(field));
  fields[static_cast<std::size_t>(field)] = value;
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "\t" : "") + fields[i];
  config.data = text + "\n";
  config.header.h_size = config.data.size();
}

// The destination's mount, as the mount table has it.
struct MountState {
  std::string type;
  std::string options;  // with "," around, so that ",ro," finds a whole option
};

MountState mountState(const std::string& dir) {
  const KyMntTab::Entry e = LoopDevice::mountAt(dir);
  return {e.fsType, "," + e.options + ","};
}

class VolumeTrustE2E : public VolumeRestoreE2E {
 protected:
  // A destination device of `bytes` bytes holding an ext4 file system of its own with a marker
  // file and the folder dir3, and a backing file that can be compared byte for byte.
  std::unique_ptr<LoopDevice> makeDestination(const std::string& name, long long bytes) {
    std::unique_ptr<LoopDevice> dest(new LoopDevice(env.path(name + ".img"), bytes));
    EXPECT_TRUE(dest->error().empty()) << dest->error();
    makeFileSystem("ext4", dest->device());
    TestMount mount(dest->device(), env.path(name + "-prep"), "ext4");
    EXPECT_TRUE(mount.ok());
    writeFileBytes(env.path(name + "-prep/marker"), "the destination's own data");
    ::mkdir(env.path(name + "-prep/dir3").c_str(), 0755);
    return dest;
  }

  // Runs kyrestore onto `dest` from `archiveDir`; its exit status, stdout and stderr in `out`.
  int restore(const std::string& archiveDir, const std::string& dest, std::string& out,
              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KY_KYRESTORE_BIN, "--volume", "--archives",   archiveDir,
                                     "--dest",         dest,       "--work",       env.path("run"),
                                     "--job-id",       "4801",     "--no-progress"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProgram(argv, &out);
  }

  std::string resultsFile() const { return env.jobResultsDir() + "/0/4801/restore.out"; }

  // Makes an ext4 file system with 50 plain files on `device` and backs the volume up into the
  // folder "b"; kybackup's output in `out`.
  void backUpSecondVolume(const std::string& device, std::string& out) {
    makeFileSystem("ext4", device);
    {
      TestMount mount(device, env.path("secondmnt"), "ext4");
      ASSERT_TRUE(mount.ok());
      populatePlain(env.path("secondmnt"), 50, 1 * kMiB);
    }
    ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "volume", device, "--out", env.path("b")}, &out), 0)
        << out;
  }

  // The restored device `dest` checks clean and holds every file of `volume` with the
  // same content.
  void expectRestoredCopy(const std::string& volume, const std::string& dest) {
    std::string fsck;
    EXPECT_EQ(runProgram({"fsck.ext4", "-n", "-f", dest}, &fsck), 0) << fsck;
    std::map<std::string, Entry> before, after;
    {
      TestMount src(volume, env.path("cmp-src"), "ext4", MS_RDONLY);
      TestMount dst(dest, env.path("cmp-dst"), "ext4", MS_RDONLY);
      ASSERT_TRUE(src.ok());
      ASSERT_TRUE(dst.ok());
      walk(env.path("cmp-src"), "", before);
      walk(env.path("cmp-dst"), "", after);
    }
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [path, want] : before) {
      auto it = after.find(path);
      ASSERT_NE(it, after.end()) << path;
      EXPECT_TRUE(it->second.content == want.content) << path;
    }
  }

  // The offset in `archive` of a byte ten bytes into the payload of its `nth` data buffer; 0
  // when there is none (the reader's complaint in `error`).
  static uint64_t dataByteAt(const std::string& archive, int nth, std::string* error) {
    int dataSeen = 0;
    for (const kybackup_test::ReadBuffer& b : kybackup_test::ReadArchiveFile(archive, error)) {
      if (b.header.type == PL_DATA && ++dataSeen == nth) {
        return b.fileOffset + PL_BUFFER_HEADER_SIZE + 10;
      }
    }
    return 0;
  }

  // Damages `archive` by flipping bits of the byte at `at`.
  void flipByte(const std::string& archive, uint64_t at) {
    std::string bytes = slurp(archive);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    env.writeFile(archive, bytes);
  }
};

// Hostile archives: each is refused with exit status 1 and its cause, and the destination is
// either never touched (its bytes unchanged) or, when it was mounted, mounted back where it was,
// as ext4 with its own ro, nosuid, nodev and noexec; one that got only part of the volume is
// left unmounted.
TEST_F(VolumeTrustE2E, HostileArchivesFailWithTheirCauseAndLeaveTheDestinationAsItWas) {
  makeSourceAndBackUp(48 * kMiB, 200, 2 * kMiB);
  const std::vector<Item> genuine = readItems(archives());
  ASSERT_GT(genuine.size(), 3u);
  ASSERT_NE(genuine[0].path.find("BlockDeviceConfig.kyf"), std::string::npos);
  const std::string volume = source->device();
  const uint64_t volumeBytes = genuine[1].header.h_size;

  // A file backup, for the row that gives it to the volume restore.
  const std::string tree = env.path("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  writeFileBytes(tree + "/notes.txt", std::string(20000, 'n'));
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "files", tree, "--out", env.path("filearchive")}, &out), 0)
      << out;

  struct Row {
    const char* what;
    std::function<void(std::vector<Item>&)> change;  // null: not a rewrite of the genuine one
    std::string archiveDir;                          // when not a rewrite
    std::string sourceFlag;                          // --source, when given
    bool mounted;                                    // the destination is mounted before
    std::string cause;                               // printed on stderr
  };
  const std::string lastExtent = volume + "/extent_" + [&] {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(volumeBytes));
    return std::string(hex);
  }();
  const std::vector<Row> rows = {
      {"refused volume",
       [](std::vector<Item>& items) {
         setHeaderName(items[1].header,
                       "/dev/kyother/" + items[1].path.substr(items[1].path.rfind('/') + 1));
       },
       "", "", false, "the volume is not one this restore writes"},
      {"missing catalogue line", nullptr, "", "", true,
       "1 extent of volume " + volume + " did not arrive: only "},
      {"file archive as volume", nullptr, env.path("filearchive"), tree, false,
       "is not an extent of a volume"},
      {"forged header", [](std::vector<Item>& items) { items[1].header.h_size += 1 << 20; }, "", "",
       false, "its device record " + std::to_string(volumeBytes)},
      {"offset not matching the name",
       [](std::vector<Item>& items) { items[1].header.h_offset += 4096; }, "", "", false,
       "but its header gives offset"},
      {"extent outside the volume",
       [&](std::vector<Item>& items) {
         items[1].header.h_offset = volumeBytes;
         items[1].path = lastExtent;
         setHeaderName(items[1].header, lastExtent);
       },
       "", "", false, "lies outside its volume"},
      {"tmpfs type in the configuration item",
       [](std::vector<Item>& items) {
         setConfigField(items[0], 3, "tmpfs");
         setConfigField(items[0], 4, "size=1m,mode=777");
       },
       "", "", true, "the backup names file-system type 'tmpfs'"},
      {"bind type in the configuration item",
       [](std::vector<Item>& items) {
         setConfigField(items[0], 3, "bind");
         setConfigField(items[0], 4, "bind,rw,suid,dev,exec");
       },
       "", "", true, "the backup names file-system type 'bind'"},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "hostile" + std::to_string(n++);
    std::string archiveDir = row.archiveDir.empty() ? archives() : row.archiveDir;
    if (row.change) {
      std::vector<Item> items = genuine;
      row.change(items);
      archiveDir = env.path(name + "-archive");
      writeItems(archiveDir, items);
    } else if (row.archiveDir.empty()) {
      // The genuine archive with the line of one middle extent left out of its catalogue.
      archiveDir = env.path(name + "-archive");
      ASSERT_EQ(runProgram({"cp", "-a", archives(), archiveDir}), 0);
      std::vector<std::string> lines = KyTestEnv::readLines(archiveDir + "/catalogue.tsv");
      ASSERT_GT(lines.size(), 3u);
      lines.erase(lines.begin() + 2);
      std::string text;
      for (const std::string& l : lines) text += l + "\n";
      env.writeFile(archiveDir + "/catalogue.tsv", text);
    }
    std::unique_ptr<LoopDevice> dest = makeDestination(name, 48 * kMiB);
    const std::string before = slurp(env.path(name + ".img"));
    const std::string mountPoint = env.path(name + "-mnt");
    std::unique_ptr<TestMount> mount;
    if (row.mounted) {
      mount.reset(new TestMount(dest->device(), mountPoint, "ext4",
                                MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC));
      ASSERT_TRUE(mount->ok());
    }
    std::vector<std::string> extra;
    if (!row.sourceFlag.empty()) extra = {"--source", row.sourceFlag};
    EXPECT_EQ(restore(archiveDir, row.mounted ? mountPoint : dest->device(), out, extra), 1) << out;
    EXPECT_NE(out.find("kyrestore: job 4801 failed"), std::string::npos) << out;
    EXPECT_NE(out.find(row.cause), std::string::npos) << out;
    if (row.mounted && row.change == nullptr && row.archiveDir.empty()) {
      EXPECT_NE(out.find("holds a mix of old and new data: it was not checked or repaired and is "
                         "left unmounted (it was mounted at " +
                         mountPoint + ")"),
                std::string::npos)
          << out;
      EXPECT_TRUE(LoopDevice::mountPointsOf(dest->device()).empty());
    } else if (row.mounted) {
      const MountState state = mountState(mountPoint);
      EXPECT_EQ(state.type, "ext4") << out;
      for (const char* flag : {",ro,", ",nosuid,", ",nodev,", ",noexec,"}) {
        EXPECT_NE(state.options.find(flag), std::string::npos) << state.options;
      }
      EXPECT_EQ(LoopDevice::mountPointsOf(dest->device()), std::vector<std::string>{mountPoint});
    } else {
      EXPECT_TRUE(LoopDevice::mountPointsOf(dest->device()).empty());
      EXPECT_TRUE(slurp(env.path(name + ".img")) == before) << "the destination was written";
    }
  }
}

// Text of the archive reaches the terminal and the results file escaped and bounded: a forged
// file-system type with escape sequences, and one of 5 MB. A configuration item that is missing
// fails the job for that alone (every extent was written). A correct restore onto a mount point
// whose path holds a newline succeeds, with no false cause.
TEST_F(VolumeTrustE2E, ArchiveTextIsEscapedAndBoundedAndEveryCauseIsTheRealOne) {
  makeSourceAndBackUp(32 * kMiB, 100);
  const std::vector<Item> genuine = readItems(archives());
  ASSERT_NE(genuine[0].path.find("BlockDeviceConfig.kyf"), std::string::npos);
  const std::string escapes = "\x1b[31mext4\x1b[0m\x1b[2J\x1b]0;owned\x07\x1b[H\x1b[K";
  struct Row {
    const char* what;
    std::function<void(std::vector<Item>&)> change;
    std::string says;  // on stderr and in the results file
  };
  const std::vector<Row> rows = {
      {"escape sequences in the type",
       [&](std::vector<Item>& items) { setConfigField(items[0], 3, escapes); },
       "the backup names file-system type "
       "'<0x1B>[31mext4<0x1B>[0m<0x1B>[2J<0x1B>]0;owned<0x07><0x1B>[H<0x1B>[K' but "},
      {"a type of 5 MB",
       [](std::vector<Item>& items) { setConfigField(items[0], 3, std::string(5 << 20, 't')); },
       "the backup names file-system type '" + std::string(58, 't') + "..." + std::string(58, 't') +
           "' but "},
      {"no configuration item", [](std::vector<Item>& items) { items.erase(items.begin()); },
       "the archive holds no device configuration for volume "},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "text" + std::to_string(n++);
    std::vector<Item> items = genuine;
    row.change(items);
    const std::string archiveDir = env.path(name + "-archive");
    writeItems(archiveDir, items);
    std::unique_ptr<LoopDevice> dest = makeDestination(name, 32 * kMiB);
    std::string out;
    EXPECT_EQ(restore(archiveDir, dest->device(), out), 1) << out.substr(0, 4000);
    EXPECT_NE(out.find(row.says), std::string::npos) << out.substr(0, 4000);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out.substr(0, 4000);
    EXPECT_LT(out.size(), 64u * 1024) << "the terminal got the archive's text whole";
    // Every extent was written: nothing speaks of a half-written volume.
    EXPECT_EQ(out.find("mix of old and new data"), std::string::npos) << out.substr(0, 4000);
    const std::string results = slurp(resultsFile());
    EXPECT_NE(results.find(row.says), std::string::npos) << results.substr(0, 4000);
    EXPECT_EQ(results.find('\x1b'), std::string::npos);
    EXPECT_LT(results.size(), 64u * 1024);
    ::unlink(resultsFile().c_str());
  }

  // A mount point whose path holds a newline: the restore succeeds, and says nothing false.
  std::unique_ptr<LoopDevice> dest = makeDestination("newline", 32 * kMiB);
  const std::string mountPoint = env.path("new\nline");
  TestMount mount(dest->device(), mountPoint, "ext4");
  ASSERT_TRUE(mount.ok());
  std::string out;
  EXPECT_EQ(restore(archives(), mountPoint, out), 0) << out;
  EXPECT_EQ(out.find("run folder is full"), std::string::npos) << out;
  EXPECT_EQ(out.find("(none given)"), std::string::npos) << out;
  EXPECT_NE(slurp(resultsFile()).find(env.path("new<LF>line") + "  "), std::string::npos);
}

// A volume whose data went out but whose close fails (the file-system check fails, runs out of
// time, or the mount point is gone when the volume is mounted back) fails the job: exit status
// 1, the cause on stderr and in the results file, and the volume mounted back read-only where
// it can be. A check that repaired is a warning the user sees, and the job succeeds.
TEST_F(VolumeTrustE2E, CloseTimeFailuresFailTheJobAndTheVolumeIsMountedBack) {
  makeSourceAndBackUp(32 * kMiB, 100);
  // A stand-in fsck found first in PATH; what it does is the row's.
  const std::string bin = env.path("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  env.setSetting("FileSystemAgent", "nFsckTimeoutSeconds", "2");

  struct Row {
    const char* what;
    const char* script;  // body of the stand-in fsck; $KYTEST_MNT is the mount point
    int status;
    const char* says;
    bool mountedBack;
    bool readOnly;
  };
  const Row rows[] = {
      {"check fails", "exit 8", 1, "failed (fsck status 8)", true, true},
      {"check hangs", "sleep 60", 1, "did not end within 2 s and was stopped", true, true},
      {"check repairs", "exit 1", 0, "kyrestore: warning: ", true, false},
      {"mount point gone", "rmdir \"$KYTEST_MNT\"; exit 0", 1, "is not mounted back", false, false},
  };
  char failedText[64] = {0};
  EvEvent().evPrintf(0x1700003E, failedText, sizeof failedText, 0);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    env.writeFile(bin + "/fsck", std::string("#!/bin/sh\n") + row.script + "\n");
    ASSERT_EQ(::chmod((bin + "/fsck").c_str(), 0700), 0);
    const std::string name = "close" + std::to_string(n++);
    std::unique_ptr<LoopDevice> dest = makeDestination(name, 32 * kMiB);
    const std::string mountPoint = env.path(name + "-mnt");
    ::setenv("KYTEST_MNT", mountPoint.c_str(), 1);
    TestMount mount(dest->device(), mountPoint, "ext4", MS_NOSUID);
    ASSERT_TRUE(mount.ok());
    std::string out;
    EXPECT_EQ(restore(archives(), mountPoint, out), row.status) << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
    const MountState state = mountState(mountPoint);
    if (row.mountedBack) {
      EXPECT_EQ(state.type, "ext4") << out;
      EXPECT_NE(state.options.find(",nosuid,"), std::string::npos) << state.options;
      EXPECT_EQ(state.options.find(",ro,") != std::string::npos, row.readOnly) << state.options;
    } else {
      EXPECT_TRUE(state.type.empty()) << state.options;
    }
    const std::string results = KyTestEnv::readFile(resultsFile());
    if (row.status != 0) {
      EXPECT_NE(results.find(mountPoint + "  " + failedText + " ("), std::string::npos) << results;
    } else {
      EXPECT_EQ(results.find(failedText), std::string::npos) << results;
    }
    ::mkdir(mountPoint.c_str(), 0700);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  ::unsetenv("KYTEST_MNT");
}

// Every mount of the destination comes back as it was: a bind mount of a sub-folder shows that
// folder again (from the whole volume mounted alongside, or on its own), with its own flags.
TEST_F(VolumeTrustE2E, BindMountsOfASubFolderKeepTheirRoot) {
  makeSourceAndBackUp(32 * kMiB, 100);
  std::map<std::string, Entry> want;
  {
    TestMount src(source->device(), env.path("srcmnt"), "ext4", MS_RDONLY);
    ASSERT_TRUE(src.ok());
    walk(env.path("srcmnt") + "/dir3", "", want);
  }
  ASSERT_GT(want.size(), 5u);
  for (const bool wholeToo : {true, false}) {
    SCOPED_TRACE(wholeToo ? "whole and bind" : "bind alone");
    const std::string name = wholeToo ? "bindwhole" : "bindalone";
    std::unique_ptr<LoopDevice> dest = makeDestination(name, 32 * kMiB);
    const std::string whole = env.path(name + "-whole");
    const std::string sub = env.path(name + "-sub");
    ::mkdir(sub.c_str(), 0700);
    std::unique_ptr<TestMount> wholeMount(new TestMount(dest->device(), whole, "ext4"));
    ASSERT_TRUE(wholeMount->ok());
    ASSERT_EQ(::mount((whole + "/dir3").c_str(), sub.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, sub.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC, nullptr), 0);
    struct UnmountAtEnd {
      std::string dir;
      ~UnmountAtEnd() {
        while (!LoopDevice::mountAt(dir).mountDir.empty()) {
          if (::umount2(dir.c_str(), 0) != 0) break;
        }
      }
    } subMount{sub};
    if (!wholeToo) wholeMount.reset();

    std::string out;
    EXPECT_EQ(restore(archives(), sub, out), 0) << out;
    std::map<std::string, Entry> got;
    walk(sub, "", got);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, entry] : want) {
      SCOPED_TRACE(path);
      auto it = got.find(path);
      ASSERT_NE(it, got.end());
      EXPECT_TRUE(it->second.content == entry.content);
    }
    EXPECT_NE(mountState(sub).options.find(",noexec,"), std::string::npos);
    std::vector<std::string> expected = {sub};
    if (wholeToo) expected = {whole, sub};
    std::vector<std::string> mounts = LoopDevice::mountPointsOf(dest->device());
    std::sort(mounts.begin(), mounts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(mounts, expected);
  }
}

// The device is the restore's alone: a device another restore (or program) holds is refused as
// busy before anything is written, and a restore started while another writes the device is
// refused as busy; the first one's volume is what the device holds, and each run has a job id
// of its own.
TEST_F(VolumeTrustE2E, ARestoreTakesTheDeviceForItselfAlone) {
  makeSourceAndBackUp(32 * kMiB, 100);
  std::unique_ptr<LoopDevice> dest = makeDestination("excl", 32 * kMiB);
  const std::string before = slurp(env.path("excl.img"));
  struct Row {
    const char* what;
    int flags;  // how the test holds the device
    bool lock;  // and whether it takes the restore lock
    const char* says;
  };
  const Row rows[] = {
      {"another restore holds it", O_RDONLY, true, "busy: another restore is writing to"},
      {"another program holds it", O_RDONLY | O_EXCL, false, "is held by another program"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int fd = ::open(dest->device().c_str(), row.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (row.lock) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    std::string out;
    EXPECT_EQ(restore(archives(), dest->device(), out), 1) << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
    ::close(fd);
    EXPECT_TRUE(slurp(env.path("excl.img")) == before);
  }

  // Two runs, the second started while the first holds the device (its lock shows in
  // /proc/locks), each with the job id it chooses itself: the second is refused as busy, the
  // first restores the volume.
  struct stat node {};
  ASSERT_EQ(::stat(dest->device().c_str(), &node), 0);
  char lockKey[64];
  std::snprintf(lockKey, sizeof lockKey, " %02x:%02x:%llu ", major(node.st_dev), minor(node.st_dev),
                static_cast<unsigned long long>(node.st_ino));
  auto deviceLocked = [&] {
    for (const std::string& line : KyTestEnv::readLines("/proc/locks")) {
      if (line.find("FLOCK") != std::string::npos && line.find(lockKey) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  std::string first;
  int firstStatus = -1;
  std::thread firstRun([&] {
    firstStatus = runProgram({KY_KYRESTORE_BIN, "--volume", "--archives", archives(), "--dest",
                              dest->device(), "--work", env.path("run0"), "--no-progress"},
                             &first);
  });
  const bool held = kyEventually(deviceLocked, 120000);
  std::string second;
  const int secondStatus =
      runProgram({KY_KYRESTORE_BIN, "--volume", "--archives", archives(), "--dest", dest->device(),
                  "--work", env.path("run1"), "--no-progress"},
                 &second);
  firstRun.join();
  ASSERT_TRUE(held) << first;
  EXPECT_EQ(firstStatus, 0) << first;
  EXPECT_EQ(secondStatus, 1) << second;
  EXPECT_NE(second.find("busy: another restore is writing to " + dest->device()), std::string::npos)
      << second;
  auto jobOf = [](const std::string& out) {
    const std::string::size_type at = out.find("kyrestore: job ");
    return at == std::string::npos ? std::string()
                                   : out.substr(at + 15, out.find(' ', at + 15) - at - 15);
  };
  EXPECT_FALSE(jobOf(first).empty()) << first;
  EXPECT_NE(jobOf(first), jobOf(second));
  std::string fsck;
  EXPECT_EQ(runProgram({"fsck.ext4", "-n", "-f", dest->device()}, &fsck), 0) << fsck;
}

// Why a restore could not be done, in the user's words, each on kyrestore's stderr: the size
// difference, a read-only device, a mount in use, a destination that is no device, a damaged
// or missing archive file, a catalogue offset where no item starts, extents that do not match
// their device record, a device that is swap or holds a mounted partition, a job-results folder
// that is a link, and a block device given to a file restore.
TEST_F(VolumeTrustE2E, FailuresSayTheirCause) {
  makeSourceAndBackUp(32 * kMiB, 100);
  // A damaged copy of the archive: one byte of an extent's data flipped.
  const std::string damaged = env.path("damaged");
  ASSERT_EQ(runProgram({"cp", "-a", archives(), damaged}), 0);
  std::string error;
  const uint64_t flipAt = dataByteAt(damaged + "/1.kyarc", 3, &error);
  ASSERT_GT(flipAt, 0u) << error;
  flipByte(damaged + "/1.kyarc", flipAt);

  std::unique_ptr<LoopDevice> small = makeDestination("small", 24 * kMiB);
  std::unique_ptr<LoopDevice> busy = makeDestination("busy", 32 * kMiB);
  std::unique_ptr<LoopDevice> plain = makeDestination("plain", 32 * kMiB);
  // A read-only device over the same kind of image.
  std::unique_ptr<LoopDevice> roImage = makeDestination("roimage", 32 * kMiB);
  std::string roDevice;
  ASSERT_EQ(runProgram({"losetup", "-r", "-f", "--show", env.path("roimage.img")}, &roDevice), 0)
      << roDevice;
  while (!roDevice.empty() && (roDevice.back() == '\n' || roDevice.back() == ' ')) {
    roDevice.pop_back();
  }
  struct Detach {
    std::string device;
    ~Detach() { runProgram({"losetup", "-d", device}); }
  } detach{roDevice};
  const std::string busyMount = env.path("busy-mnt");
  TestMount mounted(busy->device(), busyMount, "ext4");
  ASSERT_TRUE(mounted.ok());
  const int inUse = ::open((busyMount + "/marker").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inUse, 0);
  env.writeFile(env.path("not-a-device"), "x");

  // The archive without its archive file, and with a catalogue offset moved off its item.
  const std::string missing = env.path("missing");
  ASSERT_EQ(runProgram({"cp", "-a", archives(), missing}), 0);
  ASSERT_EQ(::unlink((missing + "/1.kyarc").c_str()), 0);
  const std::string moved = env.path("moved");
  ASSERT_EQ(runProgram({"cp", "-a", archives(), moved}), 0);
  std::vector<kybackup::CatalogueEntry> catalogue;
  ASSERT_TRUE(kybackup::ReadCatalogue(archives(), catalogue, error)) << error;
  ASSERT_GT(catalogue.size(), 2u);
  {
    std::vector<std::string> lines = KyTestEnv::readLines(moved + "/catalogue.tsv");
    const std::string offset = "\t" + std::to_string(catalogue[2].offset) + "\t";
    const std::size_t at = lines[2].find(offset);
    ASSERT_NE(at, std::string::npos) << lines[2];
    lines[2].replace(at, offset.size(), "\t" + std::to_string(catalogue[2].offset + 100) + "\t");
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    env.writeFile(moved + "/catalogue.tsv", text);
  }
  // Device records whose extent count or bytes do not match the extents.
  const std::vector<Item> genuine = readItems(archives());
  const unsigned long long extents = genuine.size() - 1;
  unsigned long long extentBytes = 0;
  for (std::size_t i = 1; i < genuine.size(); ++i) extentBytes += genuine[i].data.size();
  std::vector<Item> fewer = genuine;
  setConfigField(fewer[0], 9, std::to_string(extents - 1));
  writeItems(env.path("fewer"), fewer);
  std::vector<Item> bigger = genuine;
  setConfigField(bigger[0], 10, std::to_string(extentBytes + 4096));
  writeItems(env.path("bigger"), bigger);

  // A device in use as swap, and a disk whose partition is mounted.
  std::unique_ptr<LoopDevice> swap = makeDestination("swap", 32 * kMiB);
  ASSERT_EQ(runProgram({"mkswap", swap->device()}), 0);
  const bool swapOn = runProgram({"swapon", swap->device()}) == 0;
  struct SwapOff {
    std::string device;
    bool on;
    ~SwapOff() {
      if (on) runProgram({"swapoff", device});
    }
  } swapOff{swap->device(), swapOn};
  std::string disk;
  {
    // One partition from sector 2048 to the end, in an MBR.
    const std::string image = env.path("disk.img");
    LoopDevice sizer(image, 40 * kMiB);
    std::string mbr(512, '\0');
    const uint32_t start = 2048;
    const uint32_t sectors = static_cast<uint32_t>(40 * kMiB / 512) - start;
    mbr[446 + 4] = static_cast<char>(0x83);
    std::memcpy(&mbr[446 + 8], &start, 4);
    std::memcpy(&mbr[446 + 12], &sectors, 4);
    mbr[510] = static_cast<char>(0x55);
    mbr[511] = static_cast<char>(0xAA);
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, mbr.data(), mbr.size(), 0), 512);
    ::close(fd);
    ASSERT_EQ(runProgram({"losetup", "-P", "-f", "--show", image}, &disk), 0) << disk;
    while (!disk.empty() && (disk.back() == '\n' || disk.back() == ' ')) disk.pop_back();
  }
  struct DetachDisk {
    std::string device;
    ~DetachDisk() { runProgram({"losetup", "-d", device}); }
  } detachDisk{disk};
  // A kernel without partition tables (or without a node for the partition) makes none.
  const std::string partition = disk + "p1";
  const bool partitioned =
      kyEventually([&] { return ::access(partition.c_str(), F_OK) == 0; }, 5000);
  const std::string partitionMount = env.path("part-mnt");
  std::unique_ptr<TestMount> partitionMounted;
  if (partitioned) {
    makeFileSystem("ext4", partition);
    partitionMounted.reset(new TestMount(partition, partitionMount, "ext4"));
    ASSERT_TRUE(partitionMounted->ok());
  }

  // A run folder whose job-results folder is a link to a folder elsewhere.
  const std::string linkedRun = env.path("linked-run");
  ASSERT_EQ(::mkdir(linkedRun.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(env.path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(env.path("elsewhere").c_str(), (linkedRun + "/JobResults").c_str()), 0);
  env.writeFile(env.path("empty.settings"), "");  // the run's own job-results folder is used

  struct Row {
    Row(const char* w, std::string a, std::string d, std::string s, int st = 1,
        std::vector<std::string> v = {})
        : what(w),
          archiveDir(std::move(a)),
          dest(std::move(d)),
          says(std::move(s)),
          status(st),
          argv(std::move(v)) {}
    const char* what;
    std::string archiveDir;
    std::string dest;
    std::string says;
    int status;                     // the exit status
    std::vector<std::string> argv;  // the whole command line instead of the volume restore
  };
  const std::vector<Row> rows = {
      {"smaller", archives(), small->device(), "smaller than the source by 8388608 bytes"},
      {"read-only", archives(), roDevice, "read-only"},
      {"busy", archives(), busyMount,
       "busy: " + busy->device() + " is mounted at " + busyMount + " and in use"},
      {"not a device", archives(), env.path("not-a-device"), "not a block device"},
      {"damaged archive", damaged, plain->device(), "the archive file 1 is damaged at offset "},
      {"missing archive file", missing, plain->device(),
       "  archive: the archive file 1 (" + missing +
           "/1.kyarc) that the catalogue names is missing"},
      {"catalogue offset off its item", moved, plain->device(),
       "  archive: no item of archive file 1 starts at offset " +
           std::to_string(catalogue[2].offset + 100) +
           ", where the catalogue puts one: the catalogue does not match the archive file"},
      {"more extents than the record lists", env.path("fewer"), plain->device(),
       "the archive holds " + std::to_string(extents) + " extents of volume " + source->device() +
           " (" + std::to_string(extentBytes) + " bytes) where its device record lists " +
           std::to_string(extents - 1)},
      {"extents smaller than the record lists", env.path("bigger"), plain->device(),
       "the extents of volume " + source->device() + " hold " + std::to_string(extentBytes) +
           " bytes where its device record lists " + std::to_string(extentBytes + 4096) +
           ": an extent is not of the size the backup wrote"},
      {"swap", archives(), swap->device(),
       "busy: " + swap->device() + " cannot be written: " + swap->device() + " is in use as swap"},
      {"mounted partition", archives(), disk,
       "busy: " + disk + " cannot be written: " + disk + " holds a partition in use (" + partition +
           ", mounted at " + partitionMount + ")"},
      {"linked job-results folder",
       archives(),
       plain->device(),
       "kyrestore: the job-results folder " + linkedRun +
           "/JobResults of the run cannot be used: it is a symbolic link",
       2,
       {KY_KYRESTORE_BIN, "--volume", "--archives", archives(), "--dest", plain->device(), "--work",
        linkedRun, "--settings", env.path("empty.settings"), "--no-progress"}},
      {"block device for a file restore",
       archives(),
       plain->device(),
       "kyrestore: the destination " + plain->device() +
           " is a block device, not a folder: restore a volume onto it with --volume",
       2,
       {KY_KYRESTORE_BIN, "--archives", archives(), "--dest", plain->device(), "--work",
        env.path("run"), "--no-progress"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (std::string(row.what) == "swap" && !swapOn) {
      std::printf("  swap row left out: swapon of a loop device is refused here\n");
      continue;
    }
    if (std::string(row.what) == "mounted partition" && !partitioned) {
      std::printf("  mounted-partition row left out: this kernel made no partition of %s\n",
                  disk.c_str());
      continue;
    }
    std::string out;
    const int status =
        row.argv.empty() ? restore(row.archiveDir, row.dest, out) : runProgram(row.argv, &out);
    EXPECT_EQ(status, row.status) << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
    for (const char* never : {"volume []", "TCP/IP", " of 0 extents", "were restored"}) {
      EXPECT_EQ(out.find(never), std::string::npos) << out;
    }
  }
  ::close(inUse);
  EXPECT_EQ(LoopDevice::mountPointsOf(busy->device()), std::vector<std::string>{busyMount});
}

// Real data of every file system kybackup takes comes back equal, onto a device of zeros and
// onto one full of random bytes: what the backup left out between its extents (the whole free
// space of a volume without an allocation bitmap) reads as zeros again, so nothing of the old
// contents shows through.
TEST_F(VolumeTrustE2E, RoundTripsOfEveryFileSystemOntoZerosAndRandomBytes) {
  struct Row {
    const char* fsType;
    long long bytes;
    bool randomBytes;
  };
  const Row rows[] = {
      {"ext4", 48 * kMiB, true},  {"ext2", 48 * kMiB, false}, {"ext2", 48 * kMiB, true},
      {"xfs", 320 * kMiB, false}, {"xfs", 320 * kMiB, true},  {"vfat", 48 * kMiB, false},
      {"vfat", 48 * kMiB, true},
  };
  for (const Row& row : rows) {
    const std::string what =
        std::string(row.fsType) + (row.randomBytes ? " onto random bytes" : " onto zeros");
    SCOPED_TRACE(what);
    if (runProgram({"mkfs." + std::string(row.fsType), "-V"}) != 0 &&
        runProgram({"mkfs." + std::string(row.fsType), "--help"}) != 0) {
      std::fprintf(stderr, "skipping %s: no mkfs.%s\n", what.c_str(), row.fsType);
      continue;
    }
    source.reset();
    runProgram({"rm", "-rf", archives(), env.path("source.img")});
    makeSourceAndBackUp(row.bytes, 400, 3 * kMiB, row.fsType);
    if (HasFatalFailure()) return;
    const std::string image = env.path("rt.img");
    ::unlink(image.c_str());
    if (row.randomBytes) {
      std::mt19937_64 rng(static_cast<uint64_t>(row.bytes));
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      for (long long at = 0; at < row.bytes; at += kMiB) {
        const std::string chunk = randomBytes(rng, kMiB);
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      }
      ::close(fd);
    }
    LoopDevice dest(image, row.bytes);
    ASSERT_TRUE(dest.error().empty()) << dest.error();
    std::string out;
    ASSERT_EQ(restore(archives(), dest.device(), out), 0) << out;

    std::string check;
    const std::string type = row.fsType;
    const std::vector<std::string> fsck =
        type == "xfs"    ? std::vector<std::string>{"xfs_repair", "-n", dest.device()}
        : type == "vfat" ? std::vector<std::string>{"fsck.vfat", "-n", dest.device()}
                         : std::vector<std::string>{"fsck." + type, "-n", "-f", dest.device()};
    EXPECT_EQ(runProgram(fsck, &check), 0) << check;

    // Without an allocation bitmap every byte of the volume is in the backup or zero in it: the
    // destination is the source, byte for byte, whatever it held before.
    if (type == "xfs" || type == "vfat") {
      EXPECT_EQ(firstDifference(source->device(), dest.device(), row.bytes), -1);
    }
    if (!KyIsKernelFileSystemType(type)) {
      std::fprintf(stderr, "%s: the kernel cannot mount %s; compared byte for byte only\n",
                   what.c_str(), row.fsType);
      continue;
    }
    std::map<std::string, Entry> before, after;
    {
      TestMount src(source->device(), env.path("srcmnt"), type, MS_RDONLY);
      // Two xfs volumes of one UUID mount side by side only when told to.
      TestMount dst(dest.device(), env.path("dstmnt"), type, MS_RDONLY,
                    type == "xfs" ? "nouuid" : nullptr);
      ASSERT_TRUE(src.ok());
      ASSERT_TRUE(dst.ok()) << "the restored volume does not mount";
      walk(env.path("srcmnt"), "", before);
      walk(env.path("dstmnt"), "", after);
    }
    ASSERT_GT(before.size(), 400u);  // the tree really was there
    ASSERT_EQ(before.size(), after.size());
    int differing = 0;
    for (const auto& [path, want] : before) {
      auto it = after.find(path);
      ASSERT_NE(it, after.end()) << path;
      const Entry& got = it->second;
      const bool same = got.mode == want.mode && got.uid == want.uid && got.gid == want.gid &&
                        got.size == want.size && got.nlink == want.nlink &&
                        got.mtimeNs == want.mtimeNs && got.target == want.target &&
                        got.xattrs == want.xattrs && got.content == want.content &&
                        (type == "vfat" || got.ino == want.ino);
      if (!same && ++differing <= 5) ADD_FAILURE() << path << " differs";
    }
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace

// The destination is this machine's: whatever mount options the backup's configuration item
// names, a mounted destination comes back with the flags and options it had before the restore,
// and a warning names the backup's options that were not used.
TEST_F(VolumeTrustE2E, TheDestinationComesBackWithItsOwnMountOptions) {
  makeSourceAndBackUp(32 * kMiB, 100);
  const std::vector<Item> genuine = readItems(archives());
  ASSERT_NE(genuine[0].path.find("BlockDeviceConfig.kyf"), std::string::npos);
  struct Row {
    const char* options;    // the configuration item's mount options
    const char* notUsed;    // what the warning names
    const char* neverSeen;  // in the options of the mount after the restore
  };
  const Row rows[] = {
      {"rw,relatime,errors=panic", "errors=panic", ",errors=panic,"},
      {"noload", "noload", "norecovery"},
      {"data=journal,commit=300", "data=journal,commit=300", "commit=300"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    const std::string name = "own" + std::to_string(n++);
    std::vector<Item> items = genuine;
    setConfigField(items[0], 4, row.options);
    const std::string archiveDir = env.path(name + "-archive");
    writeItems(archiveDir, items);
    std::unique_ptr<LoopDevice> dest = makeDestination(name, 32 * kMiB);
    const std::string mountPoint = env.path(name + "-mnt");
    TestMount mount(dest->device(), mountPoint, "ext4", MS_NOSUID | MS_NODEV, "errors=remount-ro");
    ASSERT_TRUE(mount.ok());
    std::string out;
    EXPECT_EQ(restore(archiveDir, mountPoint, out), 0) << out;
    EXPECT_NE(out.find("kyrestore: warning: " + mountPoint + ": the backup's mount options " +
                       row.notUsed + " were not used"),
              std::string::npos)
        << out;
    const MountState state = mountState(mountPoint);
    EXPECT_EQ(state.type, "ext4");
    for (const char* own : {",rw,", ",nosuid,", ",nodev,", ",errors=remount-ro,"}) {
      EXPECT_NE(state.options.find(own), std::string::npos) << state.options;
    }
    EXPECT_EQ(state.options.find(row.neverSeen), std::string::npos) << state.options;
    EXPECT_EQ(state.options.find("data=journal"), std::string::npos) << state.options;
  }
}

// A volume backed up without an allocation bitmap has its gaps zeroed with the zero-out that
// unmaps: a sparse destination image stays sparse, and one full of old data gets its blocks back
// where the backup holds none, while the device reads back as the source.
TEST_F(VolumeTrustE2E, ZeroingTheGapsKeepsSparseStorageSparse) {
  source.reset(new LoopDevice(env.path("source.img"), 64 * kMiB));
  ASSERT_TRUE(source->error().empty()) << source->error();
  makeFileSystem("ext4", source->device());
  {
    TestMount mount(source->device(), env.path("srcmnt"), "ext4");
    ASSERT_TRUE(mount.ok());
    populatePlain(env.path("srcmnt"), 100, 4 * kMiB);
  }
  std::string out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "volume", source->device(), "--out", archives(),
                        "--no-fs-bitmap"},
                       &out),
            0)
      << out;
  uint64_t extentBytes = 0;
  for (const Item& item : readItems(archives())) {
    if (item.path.find("/extent_") != std::string::npos) extentBytes += item.data.size();
  }
  ASSERT_GT(extentBytes, 0u);
  auto allocated = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  };
  struct Row {
    const char* what;
    bool oldData;  // the image is full of random bytes before the restore
  };
  // The check would stamp the restored superblock; the bytes are compared as restored.
  env.setSetting("FileSystemAgent", "dDisableFsck", "1");
  for (const Row& row : {Row{"sparse image", false}, Row{"image full of old data", true}}) {
    SCOPED_TRACE(row.what);
    const std::string image = env.path(std::string(row.oldData ? "full" : "sparse") + ".img");
    LoopDevice dest(image, 64 * kMiB);
    ASSERT_TRUE(dest.error().empty()) << dest.error();
    if (row.oldData) {
      std::mt19937_64 rng(34);
      writeFileBytes(image, randomBytes(rng, static_cast<std::size_t>(64 * kMiB)));
    }
    const uint64_t before = allocated(image);
    EXPECT_EQ(restore(archives(), dest.device(), out), 0) << out;
    ::sync();
    const uint64_t after = allocated(image);
    std::printf("  %s: %llu bytes allocated before, %llu after, %llu bytes of extents\n", row.what,
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                static_cast<unsigned long long>(extentBytes));
    EXPECT_LE(after, extentBytes + (uint64_t{1} << 20)) << "the gaps were allocated";
    EXPECT_EQ(firstDifference(source->device(), dest.device(), 64 * kMiB), -1);
  }
}

// A volume that did not get all of its data is never repaired into a file system that looks
// whole: it is not checked, it is left unmounted, and its verdict says that it holds a mix of
// old and new data. A device that nothing was written to is not checked either and goes back as
// it was, writable.
TEST_F(VolumeTrustE2E, AHalfRestoreIsNotRepairedAndSaysSo) {
  makeSourceAndBackUp(96 * kMiB, 300, 40 * kMiB);
  const std::vector<Item> genuine = readItems(archives());
  ASSERT_GT(genuine.size(), 4u);
  // The archive with its extents' offsets forged from the second extent on: everything before
  // is written, the rest refused.
  std::vector<Item> cut = genuine;
  cut[2].header.h_offset += 4096;
  writeItems(env.path("cut"), cut);
  // The archive with the first payload of its first extent damaged: the volume is opened and
  // nothing is written to it.
  const std::string damaged = env.path("damaged");
  ASSERT_EQ(runProgram({"cp", "-a", archives(), damaged}), 0);
  {
    std::string error;
    const uint64_t flipAt = dataByteAt(damaged + "/1.kyarc", 2, &error);
    ASSERT_GT(flipAt, 0u) << error;
    flipByte(damaged + "/1.kyarc", flipAt);
  }

  struct Row {
    const char* what;
    std::string archiveDir;
    bool stop;                      // the job is stopped once 8 MiB have been streamed
    bool mountedBack;               // the destination is mounted again, writable
    std::vector<std::string> says;  // in the volume's verdict
  };
  const std::vector<Row> rows = {
      {"stopped", archives(), true, false, {"of volume ", "holds a mix of old and new data"}},
      {"cut by a refused extent",
       env.path("cut"),
       false,
       false,
       {"holds a mix of old and new data: it was not checked or repaired and is left unmounted"}},
      {"damaged before any write", damaged, false, true, {"no extent of volume"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "half" + std::to_string(n++);
    std::unique_ptr<LoopDevice> dest = makeDestination(name, 96 * kMiB);
    const std::string mountPoint = env.path(name + "-mnt");
    TestMount mount(dest->device(), mountPoint, "ext4", MS_NOSUID);
    ASSERT_TRUE(mount.ok());
    KyRestoreHostOptions o = hostOptions(mountPoint);
    o.archives = row.archiveDir;
    o.workDir = env.path(name + "-run");
    KyRestoreHost host(o);
    std::thread stopper;
    if (row.stop) {
      host.onStorageStarted = [&](KyStorageServer& storage) {
        stopper = std::thread([&host, &storage] {
          kyEventually([&] { return storage.buffersStreamed() >= 8; }, 60000);
          host.requestStop();
        });
      };
    }
    const std::size_t logBefore = KyTestEnv::readLines(env.logPath()).size();
    const KyRestoreHostResult r = host.run(nullptr, nullptr);
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(r.exitStatus, 1);
    if (row.stop) {
      EXPECT_TRUE(r.stopped);
      EXPECT_GT(r.bytes, 0u);
      EXPECT_LT(r.extents, r.extentsPlanned);
    }
    const std::vector<std::string> log = KyTestEnv::readLines(env.logPath());
    for (std::size_t i = logBefore; i < log.size(); ++i) {
      EXPECT_EQ(log[i].find("cmd=fsck"), std::string::npos) << log[i];
    }
    std::string verdict;
    for (const std::string& f : r.volumeFailures) verdict += f + "\n";
    for (const std::string& text : row.says) {
      EXPECT_NE(verdict.find(text), std::string::npos) << verdict << r.failureReason;
    }
    const MountState state = mountState(mountPoint);
    if (row.mountedBack) {
      EXPECT_EQ(state.type, "ext4");
      EXPECT_NE(state.options.find(",rw,"), std::string::npos) << state.options;
      EXPECT_NE(state.options.find(",nosuid,"), std::string::npos) << state.options;
      EXPECT_EQ(slurp(mountPoint + "/marker"), "the destination's own data");
    } else {
      EXPECT_TRUE(LoopDevice::mountPointsOf(dest->device()).empty()) << state.options;
    }
  }
}

// A folder of two volumes (two archive files, one catalogue, a configuration item each): either
// volume restores from it, each onto its own device, and checks clean.
TEST_F(VolumeTrustE2E, EveryVolumeOfATwoVolumeFolderRestores) {
  makeSourceAndBackUp(32 * kMiB, 100);
  LoopDevice second(env.path("second.img"), 24 * kMiB);
  ASSERT_TRUE(second.error().empty()) << second.error();
  std::string out;
  ASSERT_NO_FATAL_FAILURE(backUpSecondVolume(second.device(), out));
  std::vector<Item> items = readItems(archives());
  const std::size_t secondAt = items.size();
  for (const Item& item : readItems(env.path("b"))) items.push_back(item);
  const std::string folder = env.path("both");
  writeItems(folder, items, secondAt);
  ASSERT_EQ(::access((folder + "/2.kyarc").c_str(), F_OK), 0);

  for (const LoopDevice* volume : {source.get(), &second}) {
    SCOPED_TRACE(volume->device());
    const std::string name = "two" + volume->device().substr(volume->device().rfind('/') + 1);
    LoopDevice dest(env.path(name + ".img"), 32 * kMiB);
    ASSERT_TRUE(dest.error().empty()) << dest.error();
    EXPECT_EQ(restore(folder, dest.device(), out, {"--source", volume->device()}), 0) << out;
    ASSERT_NO_FATAL_FAILURE(expectRestoredCopy(volume->device(), dest.device()));
  }
}

// A volume job as the suite runs it: the snapshot list goes with the init data, so the size
// check runs before anything is written, and the job manager learns which volumes the job wrote.
// The source is an image of an odd size, so that a destination can be short by one byte.
TEST_F(VolumeTrustE2E, TheSizeCheckRunsFirstAndTheJobManagerLearnsTheVolumes) {
  const long long volumeBytes = 16 * kMiB + 1;
  const std::string image = env.path("odd.img");
  env.writeFile(env.path("tree/hello.txt"), "checked before it was written\n");
  std::string out;
  ASSERT_EQ(runProgram({"truncate", "-s", std::to_string(volumeBytes), image}, &out), 0) << out;
  ASSERT_EQ(runProgram({"mkfs.ext4", "-q", "-F", "-d", env.path("tree"), image}, &out), 0) << out;
  ASSERT_EQ(runProgram({KY_KYBACKUP_BIN, "volume", image, "--out", archives()}, &out), 0) << out;
  const std::string blob = env.jobResultsDir() + "/jobmanager/4801.xml";

  struct Row {
    const char* what;
    long long destBytes;
    int status;
    std::string says;
  } rows[] = {
      {"one byte short", 16 * kMiB, 1,
       "reason: Restore: SizeCheck failed: %DEV%: smaller than the source by 1 bytes (16777216 "
       "bytes for a volume of 16777217)"},
      {"big enough", 16 * kMiB + 512, 0, "kyrestore: job 4801 succeeded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = row.status == 0 ? "fits" : "short";
    LoopDevice dest(env.path(name + ".img"), row.destBytes);
    ASSERT_TRUE(dest.error().empty()) << dest.error();
    const std::string before = slurp(env.path(name + ".img"));
    ::unlink(blob.c_str());
    EXPECT_EQ(restore(archives(), dest.device(), out), row.status) << out;
    std::string says = row.says;
    if (says.find("%DEV%") != std::string::npos) {
      says.replace(says.find("%DEV%"), 5, dest.device());
    }
    EXPECT_NE(out.find(says), std::string::npos) << out;
    const std::string log = KyTestEnv::readFile(env.logPath());
    EXPECT_NE(log.find("Doing Size check[SnapJobList="), std::string::npos);
    if (row.status != 0) {
      // Refused before the archive was opened: not a byte written, nothing reported.
      EXPECT_TRUE(slurp(env.path(name + ".img")) == before);
      EXPECT_NE(::access(blob.c_str(), F_OK), 0);
      continue;
    }
    {
      TestMount restored(dest.device(), env.path("restored"), "ext4", MS_RDONLY);
      ASSERT_TRUE(restored.ok());
      EXPECT_EQ(KyTestEnv::readFile(env.path("restored/hello.txt")),
                "checked before it was written\n");
    }
    // The job manager holds the restore job's record: the volume, its size and extent count.
    JobManager::RstJobDetailsXml details;
    ASSERT_EQ(details.unserialize(KyTestEnv::readFile(blob)), 0) << KyTestEnv::readFile(blob);
    ASSERT_TRUE(details.getobject(7));
    const auto volumes = details.getobject(7)->getlistobject(19);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->getstring(1), image);
    EXPECT_EQ(volumes[0]->getint64(6), volumeBytes);
    std::vector<kybackup::CatalogueEntry> catalogue;
    std::string error;
    ASSERT_TRUE(kybackup::ReadCatalogue(archives(), catalogue, error)) << error;
    EXPECT_EQ(volumes[0]->getint64(7), static_cast<long long>(catalogue.size() - 1));
    EXPECT_EQ(linesWith(env.jobJournalPath(), {"\"call\":\"setXmlBlob\"", "\"jobId\":4801"}).size(),
              1u);
    // ... and the job's results folder the volume it was told of, so a rerun tells it once.
    EXPECT_EQ(KyTestEnv::readFile(env.jobResultsDir() + "/0/4801/RestoreMetaInfoUpd.kyf"),
              image + "\n");
  }
}

// Two volumes of one archive folder in one job, each onto its own destination. The stream
// leaves the first for the second and comes back to it: the session switches volumes and finds
// the listed one again.
TEST_F(VolumeTrustE2E, TwoVolumesRestoreInOneJob) {
  makeSourceAndBackUp(32 * kMiB, 100);
  LoopDevice second(env.path("second.img"), 24 * kMiB);
  ASSERT_TRUE(second.error().empty()) << second.error();
  std::string out;
  ASSERT_NO_FATAL_FAILURE(backUpSecondVolume(second.device(), out));
  // The first volume's configuration and first half, the second volume, the first's rest.
  const std::vector<Item> first = readItems(archives());
  const std::vector<Item> other = readItems(env.path("b"));
  ASSERT_GT(first.size(), 3u);
  const std::size_t half = first.size() / 2;
  std::vector<Item> items(first.begin(), first.begin() + static_cast<long>(half));
  items.insert(items.end(), other.begin(), other.end());
  items.insert(items.end(), first.begin() + static_cast<long>(half), first.end());
  const std::string folder = env.path("both");
  writeItems(folder, items);

  LoopDevice destA(env.path("destA.img"), 32 * kMiB);
  LoopDevice destB(env.path("destB.img"), 24 * kMiB);
  ASSERT_TRUE(destA.error().empty() && destB.error().empty());
  EXPECT_EQ(
      runProgram({KY_KYRESTORE_BIN, "--volume", "--archives", folder, "--source", source->device(),
                  "--dest", destA.device(), "--source", second.device(), "--dest", destB.device(),
                  "--work", env.path("run"), "--job-id", "4801", "--no-progress"},
                 &out),
      0)
      << out;
  EXPECT_NE(out.find("succeeded: 2 volume(s)"), std::string::npos) << out;
  const std::string log = KyTestEnv::readFile(env.logPath());
  EXPECT_NE(log.find(" Closing the volume <" + source->device() + ">"), std::string::npos);
  EXPECT_NE(log.find(" Closing the volume <" + second.device() + ">"), std::string::npos);
  for (const auto& [volume, dest] : {std::make_pair(source->device(), destA.device()),
                                     std::make_pair(second.device(), destB.device())}) {
    SCOPED_TRACE(volume);
    ASSERT_NO_FATAL_FAILURE(expectRestoredCopy(volume, dest));
  }
  // The job manager was told of both.
  JobManager::RstJobDetailsXml details;
  ASSERT_EQ(details.unserialize(KyTestEnv::readFile(env.jobResultsDir() + "/jobmanager/4801.xml")),
            0);
  ASSERT_TRUE(details.getobject(7));
  EXPECT_EQ(details.getobject(7)->getlistobject(19).size(), 2u);
}

// An archive folder that carries the configuration only in its downloaded form: the size check
// downloads and unpacks it, and the close checks the volume's type against it.
TEST_F(VolumeTrustE2E, TheDownloadedConfigurationIsFetchedWhenTheStreamHasNone) {
  makeSourceAndBackUp(24 * kMiB, 50);
  std::vector<Item> items = readItems(archives());
  ASSERT_EQ(items[0].path, "/BlockDeviceConfig.kyf");
  const std::string folder = env.path("downloaded");
  writeItems(folder, std::vector<Item>(items.begin() + 1, items.end()));
  env.writeFile(env.path("form/BlockDeviceConfig.kyf"), items[0].data);
  std::string out;
  ASSERT_EQ(runProgram({"bsdtar", "--format", "7zip", "-cf", folder + "/BlockDeviceConfig.kyf.7z",
                        "-C", env.path("form"), "BlockDeviceConfig.kyf"},
                       &out),
            0)
      << out;
  LoopDevice dest(env.path("dest.img"), 24 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();
  EXPECT_EQ(restore(folder, dest.device(), out), 0) << out;
  const std::string log = KyTestEnv::readFile(env.logPath());
  EXPECT_NE(log.find("restoring block device config file to ["), std::string::npos);
  EXPECT_NE(log.find("Config Available for Src[" + source->device() + "]"), std::string::npos);
  std::string fsck;
  EXPECT_EQ(runProgram({"fsck.ext4", "-n", "-f", dest.device()}, &fsck), 0) << fsck;
}

// A mount point whose path holds a line break: the volume's verdict line names it escaped, and
// the run finds it there (no false "run folder is full").
TEST_F(VolumeTrustE2E, AMountPointWithALineBreakInItsPath) {
  makeSourceAndBackUp(24 * kMiB, 50);
  std::unique_ptr<LoopDevice> dest = makeDestination("nl", 24 * kMiB);
  const std::string mountPoint = env.path("mount\npoint");
  TestMount mounted(dest->device(), mountPoint, "ext4");
  ASSERT_TRUE(mounted.ok());
  std::string out;
  EXPECT_EQ(restore(archives(), mountPoint, out), 0) << out;
  EXPECT_EQ(out.find("is full"), std::string::npos) << out;
  EXPECT_EQ(mountState(mountPoint).type, "ext4");
  EXPECT_NE(KyTestEnv::readFile(resultsFile()).find(env.path("mount<LF>point") + "  "),
            std::string::npos)
      << KyTestEnv::readFile(resultsFile());
}

// A volume restore killed (SIGKILL) while it writes: the mount it took off was recorded before
// it was taken, so the rerun finds the device behind the empty mount point and puts the mount
// back; the cut volume never passes as whole in between (its superblock is written last).
TEST_F(VolumeTrustE2E, AKilledRestoreIsNeverTakenAsWholeAndTheRerunPutsTheMountBack) {
  makeSourceAndBackUp(32 * kMiB, 100, std::size_t{4} * kMiB);
  std::vector<kybackup::CatalogueEntry> catalogue;
  std::string error;
  ASSERT_TRUE(kybackup::ReadCatalogue(archives(), catalogue, error)) << error;
  ASSERT_GT(catalogue.size(), 4u);
  std::unique_ptr<LoopDevice> dest = makeDestination("cut", 32 * kMiB);
  const std::string mountPoint = env.path("cutmnt");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  ASSERT_EQ(::mount(dest->device().c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KyRestoreHost host(hostOptions(mountPoint));
    const std::string device = dest->device();
    host.onItemEnded = [device](const std::string&, uint64_t ended) {
      if (ended != 2) return;
      // Killed once the writer has begun on the device (its first bytes then read as zeros),
      // not while its first write may still wait in its queue.
      kyEventually([&] {
        char start[4096] = {1};
        const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && ::pread(fd, start, sizeof start, 0) == sizeof start;
        if (fd >= 0) ::close(fd);
        return read && std::all_of(start, start + sizeof start, [](char c) { return c == 0; });
      });
      ::raise(SIGKILL);
    };
    host.run(nullptr, nullptr);
    ::_exit(3);  // never reached when the kill came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // Cut: unmounted, recorded, and no check calls it clean.
  EXPECT_TRUE(LoopDevice::mountPointsOf(dest->device()).empty());
  const std::string record = KyTestEnv::readFile(env.path("tmp/volume-mounts/") + "_dev_" +
                                                 dest->device().substr(5) + ".mounts");
  EXPECT_NE(record.find("\t" + mountPoint + "\t"), std::string::npos) << record;
  std::string fsck;
  EXPECT_NE(runProgram({"e2fsck", "-n", dest->device()}, &fsck), 0) << fsck;

  // The rerun of the same job restores the volume and mounts it back where it was.
  KyRestoreHost rerun(hostOptions(mountPoint));
  const KyRestoreHostResult result = rerun.run(nullptr, nullptr);
  EXPECT_EQ(result.exitStatus, 0) << result.failureReason;
  EXPECT_EQ(LoopDevice::mountPointsOf(dest->device()), std::vector<std::string>{mountPoint});
  EXPECT_NE(
      ::access(
          (env.path("tmp/volume-mounts/") + "_dev_" + dest->device().substr(5) + ".mounts").c_str(),
          F_OK),
      0);
  std::map<std::string, Entry> before, after;
  {
    TestMount src(source->device(), env.path("cmp-src"), "ext4", MS_RDONLY);
    ASSERT_TRUE(src.ok());
    walk(env.path("cmp-src"), "", before);
  }
  walk(mountPoint, "", after);
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [path, want] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_TRUE(it->second.content == want.content) << path;
  }
  ASSERT_EQ(::umount2(mountPoint.c_str(), 0), 0);
}

// One node of a multi-stream restore from a backup copy: the size check is the master node's,
// this node writes its data onto the device and leaves the check and the mount to the master;
// a mounted destination is refused, since this node takes no mount off.
TEST_F(VolumeTrustE2E, AMultiStreamNodeWritesWithoutTheChecksOfTheMaster) {
  makeSourceAndBackUp(24 * kMiB, 50);
  LoopDevice dest(env.path("node.img"), 24 * kMiB);
  ASSERT_TRUE(dest.error().empty()) << dest.error();
  std::string out;
  EXPECT_EQ(restore(archives(), dest.device(), out, {"--multi-stream"}), 0)
      << out << KyTestEnv::readFile(resultsFile());
  const std::string log = KyTestEnv::readFile(env.logPath());
  EXPECT_NE(log.find("This is Multi-Stream Volume level Restore from BackupCopy"),
            std::string::npos);
  EXPECT_NE(log.find("skipping size check as it is already done in Master Node"),
            std::string::npos);
  EXPECT_EQ(log.find("Doing Size check"), std::string::npos);
  std::string fsck;
  EXPECT_EQ(runProgram({"fsck.ext4", "-n", "-f", dest.device()}, &fsck), 0) << fsck;

  std::unique_ptr<LoopDevice> mountedDest = makeDestination("nodemnt", 24 * kMiB);
  TestMount mounted(mountedDest->device(), env.path("nodemnt-at"), "ext4");
  ASSERT_TRUE(mounted.ok());
  EXPECT_EQ(restore(archives(), mountedDest->device(), out, {"--multi-stream"}), 2) << out;
  EXPECT_NE(out.find("--multi-stream writes onto block devices that are not mounted: " +
                     mountedDest->device() + " is not one"),
            std::string::npos)
      << out;
}
