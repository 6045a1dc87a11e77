/*
 * Checks lookups of clients, subclients, backup sets, agents, directories and global parameters,
 * which are answered from sections of the settings file. The records refer to each other:
 * subclient 12 names client src1 and backup set 5, and ApplicationId follows both links. Lookups
 * that fill an output argument return 0 when they succeed, and a missing record gives an error
 * code, while a missing optional flag in an existing record reads as false. Each test starts from
 * the catalogue that SetUp appends to the fixture's settings.
 */
#include <sys/stat.h>

#include "KyTestEnv.h"
#include "settings/ApplicationId.h"
#include "settings/KYClient.h"
#include "settings/KYGlobalParam.h"
#include "settings/KYPI_PlatformBase.h"

namespace {

class CatalogueTest : public KyTestEnvTest {
 protected:
  void SetUp() override {
    // The present text goes first because writeFile replaces the file, and the local client's
    // settings must survive. Some records are incomplete on purpose: noid has no nClientId, nofs
    // switches its agent off, and subclient 13 has neither bDefault nor sName.
    env.writeFile(env.settingsPath(),
                  KyTestEnv::readFile(env.settingsPath()) +
                      "[Client:src1]\nnClientId 17\nnOSId 16\nbNAS yes\n"
                      "sGUID 0A1B\nsShortName cli\nsNetworkHostName ma1.example:8401\n"
                      "[Client:nofs]\nnClientId 18\nbFileSystemAgent 0\n"
                      "[Client:noid]\nnOSId 6\n"
                      "[Subclient:12]\nnAppType 29\nnBackupSetId 5\nsClientName src1\n"
                      "bDefault 1\nsName default\n"
                      "[Subclient:13]\nnAppType 104\nnBackupSetId 5\nsClientName src1\n"
                      "[BackupSet:5]\nnAppType 7\nbSingleInstanceSilo true\n"
                      "[GlobalParams]\nEnforceUnixUserPermissionsOnRestore 1\n"
                      "UpdateRecoverySec_29 60\nUpdateRecoverySec 0\n");
  }
};

TEST_F(CatalogueTest, ClientsByNameGuidAndId) {
  // The third argument picks the kind of lookup: 0 goes by section name, KYCLIENT_BY_GUID by the
  // sGUID value.
  KYClient byName("src1", true, 0);
  ASSERT_TRUE(byName.exists());
  unsigned long id = 0;
  EXPECT_EQ(0, byName.getClientId(id));
  EXPECT_EQ(17u, id);
  int os = 0;
  EXPECT_EQ(0, byName.getOperatingSystemId(os));
  EXPECT_EQ(16, os);
  EXPECT_TRUE(byName.isNASClient());
  // src1 has no workstation key. The call still succeeds and must overwrite the preset true with
  // false.
  bool workstation = true;
  EXPECT_EQ(0, byName.isPersonalWorkstationEnabled(workstation));
  EXPECT_FALSE(workstation);

  std::string name;
  EXPECT_EQ(0, KYClient("0A1B", true, KYCLIENT_BY_GUID).getShortName(name));
  EXPECT_EQ("cli", name);
  // The lookup by id has to search the sections for nClientId 17, and takes the name from the
  // heading [Client:src1].
  EXPECT_EQ("src1", KYClient(17UL).getName());
  EXPECT_FALSE(KYClient("noid").exists());  // a section without an id is no client
  EXPECT_EQ(KYCLIENT_ERR_NO_CLIENT, KYClient("ghost").getClientId(id));
  EXPECT_EQ(KYCLIENT_ERR_NO_CLIENT, KYClient("FFFF", true, KYCLIENT_BY_GUID).getShortName(name));

  std::string mangled;
  ASSERT_EQ(0, byName.getNetworkHostnameMangled(mangled));
  // The parts are client, host, port and flags, joined by asterisks; ma1.example:8401 is split at
  // its colon to give the middle two.
  EXPECT_EQ("src1*ma1.example*8401*0", mangled);
  std::string client;
  std::string host;
  long port = 0;
  long flags = 1;
  ASSERT_EQ(0, DemangleHostName(mangled, client, host, port, flags));
  EXPECT_EQ("ma1.example", host);
  EXPECT_EQ(8401, port);
  EXPECT_EQ(0, flags);
  EXPECT_EQ(-1, DemangleHostName("no separators", client, host, port, flags));

  // SetUp adds no section for the local client, yet it has id 2 and is reached at kytesthost on
  // port 8400.
  KYClient local(KyTestEnv::clientName());
  EXPECT_EQ(0, local.getClientId(id));
  EXPECT_EQ(2u, id);
  EXPECT_EQ(0, local.getNetworkHostnameMangled(mangled));
  EXPECT_EQ(std::string(KyTestEnv::clientName()) + "*kytesthost*8400*0", mangled);
}

TEST_F(CatalogueTest, SubclientsBackupSetsAndApplications) {
  // The application has type 29 from its own section, while its backup set has type 7 from
  // [BackupSet:5]; the two must not be mixed up.
  ApplicationId app(2, 12);
  unsigned long type = 0;
  EXPECT_EQ(0, app.getAppType(type, nullptr));
  EXPECT_EQ(29u, type);
  ASSERT_TRUE(app.getBackupSet(nullptr));
  EXPECT_EQ(5u, app.getBackupSet()->getId());
  EXPECT_TRUE(IsUnixFsBackupSetType(app.getBackupSet()->getAppType()));
  bool silo = false;
  EXPECT_EQ(0, app.getBackupSet()->hasSingleInstanceSilo(silo));
  EXPECT_TRUE(silo);
  ASSERT_TRUE(app.getClient());
  EXPECT_EQ("src1", app.getClient()->getName());
  EXPECT_EQ(KYCATALOG_ERR_NOT_FOUND, ApplicationId(2, 99).getAppType(type));
  // An unknown subclient gives an empty backup set, so callers have to test the result before
  // using it.
  EXPECT_FALSE(ApplicationId(2, 99).getBackupSet());
  EXPECT_EQ(KYCATALOG_ERR_NOT_FOUND, KYBackupSet(6).hasSingleInstanceSilo(silo));

  bool isDefault = false;
  EXPECT_EQ(0, Subclient(12).isDefaultSubclient(isDefault, nullptr));
  EXPECT_TRUE(isDefault);
  // Subclient 13 exists without bDefault and so reads as not the default, whereas 14 has no
  // section and is an error.
  EXPECT_EQ(0, Subclient(13).isDefaultSubclient(isDefault, nullptr));
  EXPECT_FALSE(isDefault);
  EXPECT_EQ(KYCATALOG_ERR_NOT_FOUND, Subclient(14).isDefaultSubclient(isDefault, nullptr));

  std::vector<std::string> apps;
  // Both subclients belong to client 17, but only 13 has type 104. The ids come back as text,
  // which ApplicationId accepts.
  EXPECT_EQ(0, ClientApplicationList::getApplications(apps, 2, 17, 104, 0, 0, nullptr, false));
  EXPECT_EQ(std::vector<std::string>{"13"}, apps);
  EXPECT_EQ(13u, ApplicationId(apps[0]).getSubclientId());
  std::vector<unsigned long> ids;
  std::vector<std::string> names;
  // The ids and names run in parallel. Subclient 13 has no sName, so its number stands in for the
  // name.
  EXPECT_EQ(0, ClientApplicationList::getSubclientList(ids, names, 0, 5, nullptr, 5));
  EXPECT_EQ((std::vector<unsigned long>{12, 13}), ids);
  EXPECT_EQ((std::vector<std::string>{"default", "13"}), names);
  SubclientDirAndFiles dirs;
  EXPECT_EQ(0, GetSubclientDirAndFiles(2, 12, dirs, 0, nullptr));
  EXPECT_EQ(env.jobResultsDir() + "/2/12", dirs.subclientDir);
  EXPECT_EQ(-1, GetSubclientDirAndFiles(2, 99, dirs, 0, nullptr));

  for (unsigned long t : {17UL, 29UL, 134UL}) EXPECT_TRUE(isUnixFileSystemAppType(t)) << t;
  for (unsigned long t : {0UL, 16UL, 33UL, 104UL}) EXPECT_FALSE(isUnixFileSystemAppType(t)) << t;
}

TEST_F(CatalogueTest, PlatformsAgentsDirectoriesAndGlobalParameters) {
  // These methods ask whether the platform is invalid, so 0 means it is present. Vantor becomes
  // valid as soon as bMEDIAAGENT is 1, which requires the setting to be read anew after the first
  // refusal.
  EXPECT_EQ(0, KYPI_Helvane().invalidKYPlatform());
  EXPECT_NE(0, KYPI_Vantor().invalidKYPlatform());
  env.setSetting("Base", "bMEDIAAGENT", "1");
  EXPECT_EQ(0, KYPI_Vantor().invalidKYPlatform());

  EXPECT_EQ(0, KYPI_FileSystemAgent::invalidApplicationAgentType(KyTestEnv::clientName()));
  // src1 says nothing about the agent and counts as having one; only nofs, with bFileSystemAgent
  // 0, and the unknown client are refused.
  EXPECT_EQ(0, KYPI_FileSystemAgent::invalidApplicationAgentType("src1"));
  EXPECT_NE(0, KYPI_FileSystemAgent::invalidApplicationAgentType("nofs"));
  EXPECT_NE(0, KYPI_FileSystemAgent::invalidApplicationAgentType("ghost"));
  EXPECT_EQ(KYPI_ERR_NOT_AN_AGENT, KYPI_PlatformBase::getLastError());
  EXPECT_EQ(env.path("FileSystemAgent"), KYPI_FileSystemAgent::getAgentDirectory());
  EXPECT_EQ(env.path("tmp"), KYPI_Base::getMeroviaTempDirectory());

  // The job-results directory is created when missing, and refused when it cannot be.
  const std::string results = env.path("deep/JobResults");
  env.setSetting("Base", "dJOBRESULTSDIR", results);
  EXPECT_EQ(results, KYPI_Helvane::getJobResultsDirectory("src1"));
  struct stat st;
  EXPECT_EQ(0, ::stat(results.c_str(), &st));
  // A regular file takes the place of a parent directory, so creating the directory fails whatever
  // the user's rights are. The caller gets an empty string.
  env.writeFile(env.path("file"), "x");
  env.setSetting("Base", "dJOBRESULTSDIR", env.path("file/JobResults"));
  EXPECT_EQ("", KYPI_FileSystemAgent::getJobResultsDirectory(KyTestEnv::clientName()));

  std::string value;
  EXPECT_EQ(0, KYGlobalParam::getProperty("EnforceUnixUserPermissionsOnRestore", value, nullptr));
  EXPECT_EQ("1", value);
  EXPECT_EQ(1, KYGlobalParam::getProperty("Absent", value, nullptr));
  std::string seconds = "unchanged";
  // Type 29 has its own key, UpdateRecoverySec_29. Type 30 has none and falls back to
  // UpdateRecoverySec, where 0 counts as not set: the call returns 1 and leaves the output alone.
  EXPECT_EQ(0, KYGlobalParam::getUpdateRecoverySec(29, seconds));
  EXPECT_EQ("60", seconds);
  seconds = "unchanged";
  EXPECT_EQ(1, KYGlobalParam::getUpdateRecoverySec(30, seconds));  // the general value is 0
  EXPECT_EQ("unchanged", seconds);
}

}  // namespace
