// The volume factory, the destination size check with the configuration download, the
// job-manager update, and the exported entry points driven from a small host through their
// plain (unmangled) names.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClExceptError.h"
#include "KYVIExports.h"
#include "KYVIVolumeSteps.h"
#include "VolumeTestSupport.h"
#include "events/EvEvent.h"
#include "jobs/KYJobClient.h"
#include "msgfw/CNMessageBase.h"
#include "volume/C7zip.h"

namespace {

constexpr unsigned int kEventTooSmall = 0x4600001F;
constexpr unsigned int kEventNotAMountPoint = 0x46000043;
constexpr long long kRestoreJob = 9001;
constexpr long long kSnapJob = 5001;

class KYVISizeCheckTest : public VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    env_.setSetting("Base", "sCSHOSTNAME", "kycs.example");
    env_.setSetting("Base", "dMEROVIATEMPDIR", env_.path("tmp"));
    env_.setSetting("BlockLevelCatalog", "sCatalogDirectory", env_.path("catalogue"));
    ::mkdir(env_.path("tmp").c_str(), 0755);
  }

  // The snap-job list of a backup of `volumes` (name, size).
  static std::string snapJobList(const std::vector<std::pair<std::string, long long>>& volumes,
                                 bool indexV2 = true, bool download = true) {
    Prx::VolumeLevelSnapJobInfo info;
    info.setint64(2, 2, 17);
    info.setint64(3, 3, 2);
    info.setstring(4, 4, "kyvt*kyvt.example*8400*0");
    Prx::SnapJobDetails older, newer;
    older.setint64(1, 1, 4000);
    older.setint64(3, 3, 100);
    newer.setint64(1, 1, kSnapJob);
    newer.setint64(3, 3, 200);
    info.addlistobject(5, 8, older);
    info.addlistobject(5, 8, newer);
    for (const auto& v : volumes) {
      Prx::VolumeSizeInfo size;
      size.setstring(1, 1, v.first);
      size.setint64(5, 5, v.second);
      size.setint64(6, 6, 77);
      info.addlistobject(6, 9, size);
    }
    if (indexV2) info.setint64(15, 15, 1);
    if (download) info.setint64(1, 1, 0);
    std::string text;
    info.serialize(text);
    return text;
  }

  // The backup job's XML blob, listing `volumes` with their block-level details.
  void storeBackupBlob(const std::vector<std::string>& volumes) {
    JobManager::BlockLvlBkpJob job;
    job.setint64(3, 3, 5);
    for (const std::string& name : volumes) {
      JobManager::BlockLvlVolumeInfo v;
      v.setstring(1, 1, name);
      v.setint64(6, 6, 600);
      v.setint64(7, 7, 700);
      v.setint64(10, 10, 9);
      job.addlistobject(13, 19, v);
    }
    JobManager::BkpJobDetailsXml details;
    details.setobject(16, 16, job);
    std::string text;
    details.serialize(text);
    KYBkpJobClient client;
    ASSERT_EQ(1, client.init("kycs.example", kSnapJob, 1, 4, false, nullptr));
    ASSERT_EQ(1, client.setXmlBlob(text, 0));
  }

  // The configuration file of the backup, 7-Zipped into the catalogue of the snap job.
  void storeCatalogueConfig(const std::string& source, const std::string& type,
                            const std::string& options) {
    const std::string dir =
        env_.path("catalogue/" + std::to_string(kSnapJob) + "/BlockLevelCatalog");
    env_.writeFile(dir + "/placeholder", "");
    const std::string config = writeConfig(source, type, options);
    ASSERT_FALSE(
        C7zip(env_.dir(), 2).CreateArchive(dir + "/BlockDeviceConfig.kyf.7z", {config}).IsError());
    ::unlink(config.c_str());
  }

  // The volumes of the restore job's stored blob.
  static std::vector<std::string> reportedVolumes(long long* count = nullptr) {
    KYRstJobClient client;
    std::vector<std::string> out;
    if (client.init("kycs.example", kRestoreJob, 4, false, nullptr) != 1) return out;
    std::string text;
    if (client.getXmlBlob(text, 0) != 1) return out;
    JobManager::RstJobDetailsXml details;
    if (details.unserialize(text) != 0 || !details.getobject(7)) return out;
    if (count) *count = details.getobject(7)->getint64(1);
    for (const auto& v : details.getobject(7)->getlistobject(19)) out.push_back(v->getstring(1));
    return out;
  }
};

TEST_F(KYVISizeCheckTest, FactoryNamesVersionsAndDestinations) {
  env_.writeFile(env_.path("cfg"), "");
  // The first three have destination entries (the third an empty one); the rest are restored in
  // place.
  const char* sources[] = {"dev/sdb1/",
                           "/vol/data.img",
                           "/dev/sdc",
                           "/vol.d/data",
                           "/vol/data",
                           "/dev/sdd",
                           "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW"};
  const int count = static_cast<int>(sizeof sources / sizeof sources[0]);
  FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(count, sizeof(FSRSrcPath)));
  for (int i = 0; i < count; ++i) {
    table[i].index = i;
    table[i].path = ::strdup(sources[i]);
  }
  char noDestination[] = "";
  KYVIVolumeUnixFactory factory(table, count, noDestination, 0,
                                {{0, "/mnt/b"}, {1, "/dev/loop9"}, {2, ""}});
  EXPECT_EQ(0, factory.isReboot());
  EXPECT_EQ("", KYVIVolumeUnixFactory::convertRawPathToIndexPath("/"));
  EXPECT_EQ("/dev/x", KYVIVolumeUnixFactory::convertRawPathToIndexPath("dev/x/"));
  struct Row {
    const char* item;
    unsigned long version;
    const char* name;         // untranslated name after versioning
    const char* destination;  // where the writer goes
  } rows[] = {
      {"/dev/sdb1", 0, "/dev/sdb1", "/mnt/b"},  // keys normalised on both sides
      {"/vol/data.img", 3, "/vol/data,3.img", "/dev/loop9"},
      {"/vol.d/data", 3, "/vol,3.d/data", "/vol.d/data"},
      {"/vol/data", 3, "/vol/data,3", "/vol/data"},
      {"/dev/sdc", 0, "/dev/sdc", "/dev/sdc"},  // empty destination: in place
      {"/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW/dev/sdd", 0,
       "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW/dev/sdd", "/dev/sdd"},
      {"/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW", 0,
       "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW",
       "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    QXFileHeader header;
    std::strcpy(header.h_filename, row.item);
    std::unique_ptr<FsRestoreObject> object(factory.createRestoreObject(&header, row.version));
    auto* volume = dynamic_cast<KYVIRestoreVolume*>(object.get());
    ASSERT_NE(nullptr, volume);
    EXPECT_EQ(row.destination, volume->getDestPath());
    EXPECT_EQ(row.name, factory.getFilenameA());
    EXPECT_EQ(row.name, factory.getFilename());
    EXPECT_EQ(row.version, factory.getVersion());
    if (row.version) {
      EXPECT_EQ(std::strlen(row.name) + 1, header.h_namelen);
    }
  }
  // A volume the restore did not ask for is never written, not even in place.
  for (const char* item : {"/dev/sde", "/dev/sdc1", "/vol",
                           "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/EXTENTVIEW/dev/sda"}) {
    SCOPED_TRACE(item);
    QXFileHeader header;
    std::strcpy(header.h_filename, item);
    try {
      std::unique_ptr<FsRestoreObject> object(factory.createRestoreObject(&header, 0));
      ADD_FAILURE() << "an unrequested volume was given a writer";
    } catch (const ClExceptError& e) {
      EXPECT_EQ(0x1700002E, e.getErrCode());
    }
  }
}

TEST_F(KYVISizeCheckTest, MemberCheckReportsVolumesOnceAcrossRestarts) {
  SKIP_WITHOUT_LOOP_DEVICES();
  auto loop = newLoop("dest.img", 8 << 20);
  const std::string source = "/dev/kysrc20";
  storeBackupBlob({source, "/dev/notrestored"});
  storeCatalogueConfig(source, "ext4", "noatime");
  makeFactory(source, loop->device());
  const std::string options =
      "SnapJobList=" + snapJobList({{source, 8 << 20}, {"/dev/notrestored", 1}});

  ASSERT_TRUE(factory_->DoSizeCheck(options, kRestoreJob));
  long long count = -1;
  EXPECT_EQ(std::vector<std::string>{source}, reportedVolumes(&count));
  EXPECT_EQ(1, count);
  const std::string config = factory_->getDeviceConfigFile();
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(0u, config.find(env_.path("tmp/") + std::to_string(::getpid()) + "/5001_"));
  struct stat st {};
  ASSERT_EQ(0, ::stat((env_.path("tmp/") + std::to_string(::getpid())).c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  std::string type, opts;
  EvEvent ev;
  kyviLookupDeviceConfig(ev, config, source, type, opts);
  EXPECT_EQ("ext4", type);
  EXPECT_EQ("noatime", opts);
  // New writers get the configuration file.
  auto volume = makeVolume(source, 8 << 20);
  EXPECT_TRUE(LogCapture::contains("Setting DeviceConfigFile for [/dev/kysrc20] as [" + config));

  // A restarted job reports nothing again, but still counts the volume.
  ASSERT_TRUE(factory_->UpdateJMRstXml(options, kRestoreJob));
  EXPECT_TRUE(reportedVolumes(&count).empty());
  EXPECT_EQ(1, count);
  EXPECT_TRUE(LogCapture::contains("restarted job"));
  EXPECT_TRUE(LogCapture::contains("Read file entry[/dev/kysrc20]"));
}

TEST_F(KYVISizeCheckTest, MemberCheckFailures) {
  SKIP_WITHOUT_LOOP_DEVICES();
  auto loop = newLoop("dest.img", 8 << 20);
  const std::string source = "/dev/kysrc21";
  makeFactory(source, loop->device());
  // Without IndexV2 nothing is reported or fetched, and one byte more than the device fails.
  EXPECT_TRUE(
      factory_->DoSizeCheck("SnapJobList=" + snapJobList({{source, 8 << 20}}, false), kRestoreJob));
  EXPECT_TRUE(factory_->getDeviceConfigFile().empty());
  EXPECT_FALSE(factory_->DoSizeCheck("SnapJobList=" + snapJobList({{source, (8 << 20) + 1}}, false),
                                     kRestoreJob));
  EXPECT_EQ(1u, eventCount(kEventTooSmall));
  EXPECT_TRUE(LogCapture::contains(
      "eRRoR -- Destination volume is smaller than Source Volume. DstSize[8388608] "
      "SrcSize[8388609].Dst[" +
      loop->device() + "] Src[/dev/kysrc21]"));
  EXPECT_FALSE(factory_->DoSizeCheck("Other=1", kRestoreJob));
  EXPECT_TRUE(LogCapture::contains("eRRoR -- XmlStr does not contain the SnapJobList [Other=1]"));
  EXPECT_FALSE(factory_->DoSizeCheck("SnapJobList=<m g=\"22\" t=\"242\">", kRestoreJob));
  EXPECT_TRUE(LogCapture::contains("could not be unserialized in to BlockLevelMountInfo"));
  EXPECT_FALSE(
      factory_->DoSizeCheck("SnapJobList=" + snapJobList({{"/dev/other", 1}}, false), kRestoreJob));
  EXPECT_TRUE(
      LogCapture::contains("Could not find size info for <src,dst> pair: src[/dev/kysrc21]"));

  // A folder that is not a mount point.
  ::mkdir(env_.path("plain-dir").c_str(), 0700);
  makeFactory(source, env_.path("plain-dir"));
  EXPECT_FALSE(
      factory_->DoSizeCheck("SnapJobList=" + snapJobList({{source, 1}}, false), kRestoreJob));
  EXPECT_EQ(1u, eventCount(kEventNotAMountPoint));
  EXPECT_TRUE(
      LogCapture::contains("eRRoR -- Folder[" + env_.path("plain-dir") + "] is not a Mount Point"));
}

// Function types of the plain-named entry points, looked up as a host program does.
using DoSizeCheckFn = bool (*)(std::string*, unsigned long long, std::string*, std::string*,
                               std::string*);
using OpenObjectFn = int (*)(std::string*, std::string*, unsigned long long, KYVolumeUnix**,
                             unsigned char*, std::string*);
using CloseObjectFn = int (*)(std::string*, std::string*, long long, KYVolumeUnix*, long long,
                              std::string*, std::string*);

TEST_F(KYVISizeCheckTest, ExportedEntryPointsSizeCheckOpenAndCloseALoopDevice) {
  SKIP_WITHOUT_LOOP_DEVICES();
  auto doSizeCheck = reinterpret_cast<DoSizeCheckFn>(dlsym(RTLD_DEFAULT, "DoSizeCheck"));
  auto open = reinterpret_cast<OpenObjectFn>(dlsym(RTLD_DEFAULT, "openObject"));
  auto close = reinterpret_cast<CloseObjectFn>(dlsym(RTLD_DEFAULT, "closeObject"));
  ASSERT_TRUE(doSizeCheck && open && close) << "plain-named entry points not exported";

  // The source: an ext4 volume with a file; the destination: a mounted file system.
  env_.writeFile(env_.path("tree/hello.txt"), "restored through the entry points\n");
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", "-d", env_.path("tree"),
                           env_.path("source.img"), "8M"}));
  const std::string image = readWholeFile(env_.path("source.img"));
  auto loop = newLoop("dest.img", 12 << 20);
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", loop->device()}));
  std::string mountPoint = env_.path("dest");
  TestMount mounted(loop->device(), mountPoint, "ext4");
  ASSERT_TRUE(mounted.ok());

  std::string source = "/dev/kysrc22";
  storeBackupBlob({source});
  storeCatalogueConfig(source, "ext4", "noatime");
  std::string xml = snapJobList({{source, static_cast<long long>(image.size())}}, false, false);
  std::string config;
  ASSERT_TRUE(doSizeCheck(&xml, kRestoreJob, &source, &mountPoint, &config));
  EXPECT_EQ((std::map<std::string, std::string>{{source, mountPoint}}), m_mapDestPaths);
  EXPECT_EQ(std::vector<std::string>{source}, reportedVolumes());
  EXPECT_TRUE(LogCapture::contains("in do size " + config));

  KYVolumeUnix* volume = nullptr;
  unsigned char isMounted = 7;
  std::string raw;
  ASSERT_EQ(1, open(&source, &mountPoint, image.size(), &volume, &isMounted, &raw));
  ASSERT_NE(nullptr, volume);
  EXPECT_EQ(1, isMounted);
  EXPECT_EQ(loop->device(), raw);
  EXPECT_TRUE(LoopDevice::mountPointsOf(loop->device()).empty());
  // The host writes through the component itself.
  unsigned long long written = 0;
  ASSERT_EQ(1, volume->WriteBytes(0, image.data(), image.size(), written));
  ASSERT_EQ(1, close(&source, &mountPoint, 0, volume, 0, &raw, &config));
  EXPECT_TRUE(LogCapture::contains("successfully run cmd=fsck -a " + loop->device()));
  EXPECT_EQ("ext4", LoopDevice::mountAt(mountPoint).fsType);
  // With the destination's own options, not the backup's.
  EXPECT_EQ(std::string::npos, LoopDevice::mountAt(mountPoint).options.find("noatime"));
  EXPECT_TRUE(LogCapture::contains("the backup's mount options noatime were not used"));
  EXPECT_EQ("restored through the entry points\n", readWholeFile(mountPoint + "/hello.txt"));

  // Too small: the size check and the open both refuse, and the open hands back no component.
  std::string big = snapJobList({{source, 12LL << 21}}, false, false);
  KyJournal::clear();
  EXPECT_FALSE(doSizeCheck(&big, kRestoreJob, &source, &mountPoint, &config));
  EXPECT_EQ("DummyName", config);
  EXPECT_EQ(1u, eventCount(kEventTooSmall));
  volume = reinterpret_cast<KYVolumeUnix*>(1);
  EXPECT_EQ(0, open(&source, &mountPoint, 12ULL << 21, &volume, &isMounted, &raw));
  EXPECT_EQ(nullptr, volume);
  EXPECT_EQ(2u, eventCount(kEventTooSmall));
  EXPECT_FALSE(LoopDevice::mountAt(mountPoint).mountDir.empty());  // left mounted
  EXPECT_EQ(0, close(&source, &mountPoint, 0, nullptr, 0, &raw, &config));
}

// The exported forms take the care of the session's: names are compared by their key on both
// sides, the downloaded configuration must be a regular file, a mounted device behind a raw name
// is unmounted and claimed, and a configuration of another type fails the close.
TEST_F(KYVISizeCheckTest, ExportedFormsRefuseWhatTheSessionRefuses) {
  SKIP_WITHOUT_LOOP_DEVICES();
  auto doSizeCheck = reinterpret_cast<DoSizeCheckFn>(dlsym(RTLD_DEFAULT, "DoSizeCheck"));
  auto open = reinterpret_cast<OpenObjectFn>(dlsym(RTLD_DEFAULT, "openObject"));
  auto close = reinterpret_cast<CloseObjectFn>(dlsym(RTLD_DEFAULT, "closeObject"));
  ASSERT_TRUE(doSizeCheck && open && close) << "plain-named entry points not exported";
  auto loop = newLoop("dest.img", 8 << 20);
  ASSERT_EQ(0, runProgram({"mkfs.ext4", "-q", "-F", loop->device()}));

  // The job-manager update: the map's key and the backup's name differ only in their form.
  storeBackupBlob({"/dev/kysrc40"});
  m_mapDestPaths = {{"dev/kysrc40/", loop->device()}};
  ASSERT_TRUE(UpdateJMRstXml(snapJobList({{"/dev/kysrc40", 8 << 20}}), kRestoreJob));
  EXPECT_EQ(std::vector<std::string>{"/dev/kysrc40"}, reportedVolumes());

  // A "BlockDeviceConfig.kyf" that is a folder inside the downloaded archive fails the check.
  {
    const std::string dir =
        env_.path("catalogue/" + std::to_string(kSnapJob) + "/BlockLevelCatalog");
    env_.writeFile(env_.path("folder-form/BlockDeviceConfig.kyf/inside"), "x");
    env_.writeFile(dir + "/placeholder", "");
    ASSERT_EQ(0, runProgram({"bsdtar", "--format", "7zip", "-cf", dir + "/BlockDeviceConfig.kyf.7z",
                             "-C", env_.path("folder-form"), "BlockDeviceConfig.kyf"}));
    std::string source = "/dev/kysrc40";
    std::string destination = loop->device();
    std::string xml = snapJobList({{source, 8 << 20}});
    std::string config;
    EXPECT_FALSE(doSizeCheck(&xml, kRestoreJob, &source, &destination, &config));
    EXPECT_TRUE(LogCapture::contains("holds no regular file BlockDeviceConfig.kyf"));
  }

  // A link whose path holds a raw-device name, to the mounted destination.
  std::string mountPoint = env_.path("dest");
  {
    TestMount mounted(loop->device(), mountPoint, "ext4");
    ASSERT_TRUE(mounted.ok());
    ::mkdir(env_.path("links").c_str(), 0755);
    ::mkdir(env_.path("links/dev").c_str(), 0755);
    ::mkdir(env_.path("links/dev/raw").c_str(), 0755);
    std::string link = env_.path("links/dev/raw/raw1");
    ASSERT_EQ(0, ::symlink(loop->device().c_str(), link.c_str()));
    std::string source = "/dev/kysrc41";
    KYVolumeUnix* volume = nullptr;
    unsigned char isMounted = 7;
    std::string raw;
    ASSERT_EQ(1, open(&source, &link, 8 << 20, &volume, &isMounted, &raw));
    EXPECT_EQ(1, isMounted);
    EXPECT_TRUE(LoopDevice::mountPointsOf(loop->device()).empty());
    // Claimed: nobody else opens it exclusively (a mount would) while the host holds it.
    EXPECT_LT(::open(loop->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC), 0);
    // The configuration names another type than the device holds: the close fails, and the
    // volume is mounted back all the same.
    const std::string config = writeConfig(source, "xfs", "");
    std::string configFile = config;
    EXPECT_EQ(0, close(&source, &link, 0, volume, 0, &raw, &configFile));
    EXPECT_FALSE(LoopDevice::mountAt(mountPoint).mountDir.empty());
    EXPECT_TRUE(LogCapture::contains("the backup names file-system type 'xfs' but"));
  }
}

}  // namespace
