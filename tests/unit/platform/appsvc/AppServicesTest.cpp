// The application-service stand-ins: plug-ins come only from the loading library's directory,
// mount options are masked for the log, and the services that are not installed say so.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "appsvc/CSolrIndexApi.h"
#include "appsvc/FileShareAutoMount.h"
#include "appsvc/GoogleCloudSpannerInstance.h"
#include "appsvc/KyAppServices.h"
#include "appsvc/KyPluginLoader.h"

TEST(KyPluginLoaderTest, PluginsComeFromTheLibrarysDirectoryNeverFromTheSearchPath) {
  // The loader is linked into this executable: its directory is the executable's.
  const std::string dir = kyPluginDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir, kyDirectoryOfObject(reinterpret_cast<const void*>(&kyOpenPlugin)));

  // The C library is found by a bare name through the search path, but it is not beside us.
  void* bare = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(bare, nullptr);
  dlclose(bare);
  std::string why;
  EXPECT_EQ(kyOpenPluginBesideLibrary("libc.so.6", &why), nullptr);
  EXPECT_FALSE(why.empty());

  // A name with a directory in it is refused before anything is opened.
  const char* const names[] = {"../libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6", "", nullptr};
  for (const char* name : names) {
    SCOPED_TRACE(name ? name : "null");
    why.clear();
    EXPECT_EQ(kyOpenPlugin("/lib/x86_64-linux-gnu", name, &why), nullptr);
    EXPECT_NE(why.find("not a plain plug-in file name"), std::string::npos) << why;
  }
  // An explicit directory is honoured.
  void* libc =
      kyOpenPlugin(kyDirectoryOfObject(reinterpret_cast<const void*>(&dlopen)), "libc.so.6", &why);
  EXPECT_NE(libc, nullptr) << why;
  if (libc) dlclose(libc);
  EXPECT_EQ(kyOpenPlugin("", "libc.so.6", &why), nullptr);
}

TEST(FileShareAutoMountTest, MountOptionsAreMaskedWhereTheyMayHoldACredential) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"vers=3.0,ro", "vers=3.0,ro"},
      {"username=bob,password=s3cret", "username=****,password=****"},
      {"PASS=x,domain=CORP,credentials=/etc/c,sec=krb5",
       "PASS=****,domain=****,credentials=****,sec=krb5"},
      {"pwd=a=b,,nosuid", "pwd=****,,nosuid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileShareAutoMount::maskMountOptions(c.in), c.out) << c.in;
  }
}

TEST(AppServicesTest, ServicesThatAreNotInstalledAnswerNotAvailable) {
  EXPECT_FALSE(CSolrCloudApi::create(1, "", nullptr, false));
  EXPECT_FALSE(CSolrIndexApi::create(1, "", "", nullptr, false));
  std::string path = "unchanged";
  EXPECT_EQ(GoogleCloudSpannerInstance(3).getCloudStagingPath(path), KY_APPSVC_NOT_AVAILABLE);
  EXPECT_EQ(path, "unchanged");
  std::string scan = "x";
  CZuError error = FileShareAutoMount::convertMountToScanFormat("//server/share", scan);
  EXPECT_TRUE(error.IsError());
  EXPECT_EQ(error.GetCode(), -KY_APPSVC_NOT_AVAILABLE);
  EXPECT_TRUE(scan.empty());
}
