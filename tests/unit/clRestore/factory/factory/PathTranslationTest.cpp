// Source-to-destination translation of the Unix objects factory, through the file-name
// preparation that every item goes through: one table of (source table, options, item) against
// the destination or the refusal, hostile items included.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClExceptError.h"
#include "FactoryTestSupport.h"
#include "FclRestore.h"
#include "FclRestoreItemCodes.h"
#include "FclRestoreUNIX.h"
#include "FsRestoreObject.h"
#include "KyTestEnv.h"

using factorytest::SourcePath;
using factorytest::TableOrder;

namespace {

// The upper bits carry the file type (0x8000 regular) and the lower nine the permissions: 0x81A4
// is 0x8000 plus 0x1A4, which is 0644 in octal. The direct translatePathname calls further down
// pass the type bits alone.
constexpr unsigned long kFile = 0x81A4;       // regular file, 0644
// 0x4000 is the directory type and 0x1ED is 0755. The type matters to the translation: a directory
// item can match a table entry as that folder itself, and its destination may then end with a
// separator.
constexpr unsigned long kDirectory = 0x41ED;  // directory, 0755
constexpr unsigned int kUnix = 0;             // a Unix source
// Items of this type have their backslashes converted before the search, and the table is then
// compared without case: "C:\DATA\X" matches the entry "/c:/data".
constexpr unsigned int kWindows = 2;          // a Windows source type
constexpr unsigned int kNovell = 8;           // a Novell source type
constexpr int kNoError = 0;
constexpr int kNoPrefix = 0x1700002E;  // no source prefix / conversion failed / refused
// The factory does not throw this value. The tests store it when preapreFileName returns false, so
// that one integer can tell success, a false answer and a thrown error id apart.
constexpr int kEmptyTranslation = -1;  // answered false: the translation gave an empty path
// Without this bit the item stays at its source path. With it alone the restore is flat, so
// "/a/b/c" below "/dest" becomes "/dest/c".
constexpr unsigned long kOutOfPlace = 0x8;
// Keeps the folders of the item below the destination, less the leading components that the
// matching entry's strip level removes: level 1 turns "/a/b/c" into "/dest/b/c". An item that
// matches no entry is refused, unless a session mode says otherwise.
constexpr unsigned long kKeepTree = 0x10;
// Skips the search and takes the level of the entry that stands first after sorting. With {"/x",
// 3} and {"/a", 1} that is "/a", so "/x/y/z" loses one component, not three. An empty table has no
// first entry, and the item is refused.
constexpr unsigned long kKeepTreeFirst = 0x20000;

// Puts a session into the mode a row needs; rows without one run the factory without a session.
using SessionSetup = void (*)(FclRestore& session);

// Creates the init data only when the session has none, so a setup may call this and then fill in
// further fields of the same object. It has to run before anything dereferences m_initData.
void initData(FclRestore& session, unsigned long appType) {
  if (session.m_initData == nullptr) {
    session.m_initData = new FSRInitData();
  }
  session.m_initData->appType = appType;
}
// Sets no mode, yet is not the same as a null setup: the factory then has an owning session, and
// that alone turns on the version suffix. Version 3 of "/a/f" becomes "/dest/f,3" here and
// "/dest/f" without a session.
void plainSession(FclRestore&) {}
// The table names "/+NOBROWSE+/a" while the item may arrive as "/a/b". The folder is put in front
// before the search, and strip level 1 takes it off again, giving "/dest/a/b". An item that
// already starts with the folder does not get it twice.
void appType104(FclRestore& s) { initData(s, 104); }
// The entry "/vg/mnt" has a leading component that the item "/mnt/f" lacks, so its level 1 is
// already used up by that component and the item keeps "/mnt/f" whole below the destination.
void appType106(FclRestore& s) { initData(s, 106); }
// Suppresses the version suffix even though a session owns the factory: version 3 of "/a/f" stays
// "/dest/f".
void appType37(FclRestore& s) { initData(s, 37); }
// What follows the "~INCREMENTAL~" marker is itself the full target path. It must lie below the
// destination: "/dest/t/f" is accepted for "/dest", while "/etc/passwd" is refused.
void hbase(FclRestore& s) { s.m_internal->SetHBaseRestore(true); }
// The destination is used as it stands: neither the name nor any folder of the item is added to
// it.
void greenplum(FclRestore& s) { s.m_internal->setGreenplumRestoreOption(1); }
// The type is set on the session's internal state, not in the init data. It overrides the strip
// level of the table, so level 2 still leaves "/a/b/c" whole below "/dest".
void salesforce(FclRestore& s) { s.m_internal->setDestAppType(134); }
// A matching entry's level is raised to three: level 1 on "/%CACHEDB%/db/x/y" gives "/dest/y". An
// item that matches no entry is not refused but takes the first entry's level as given, so
// "/other/x/y" becomes "/dest/x/y".
void cacheDB(FclRestore& s) { s.m_internal->SetCacheDBRestore(true); }
// The item's own path has to lie below the destination already. "/a/b" with "/dest" is refused,
// although a plain keep-tree restore would place it at "/dest/a/b".
void contentIndexing(FclRestore& s) { s.m_internal->SetContentIndexingRestore(true); }
// Sets both the tag and the extension. The extension goes before the version suffix, and both go
// before an OpenVMS version: "/a/f;1" at version 3 ends as "f.x,3;1". initData must come first
// because the two fields are written through m_initData.
void fileExtension(FclRestore& s) {
  initData(s, 0);
  s.m_initData->tag = strdup("for clrestore file extension");
  s.m_initData->fileExtension = strdup(".x");
}
// The destination is taken from the session's list instead of being built from the item:
// "/backup/name" goes to "/db/file1" although the destination directory is "/dest". The
// parameterized test therefore leaves this setup out of its containment check.
void multiplexedDB(FclRestore& s) {
  s.m_internal->setDBRestoreFromMultiplexedBackup(true);
  s.getDBPathRestoreList().push_back("/db/file1");
}
// A path from the session's list gets the same ".." refusal as one that comes from an item.
void multiplexedDBClimbing(FclRestore& s) {
  s.m_internal->setDBRestoreFromMultiplexedBackup(true);
  s.getDBPathRestoreList().push_back("/db/../etc/passwd");
}
// The option is on but no path is queued. The item must be refused rather than fall back to a flat
// restore under its own name.
void multiplexedDBExhausted(FclRestore& s) {
  s.m_internal->setDBRestoreFromMultiplexedBackup(true);
}

// One independent row: the test builds a new table, factory and, where asked, session from it. The
// last two fields have defaults, so rows without a session mode or version end at expectedError.
struct TranslationCase {
  const char* name;                // what the row shows
  // The entries keep pointers to their texts, not copies, so any text that is not a literal must
  // outlive the whole test run.
  std::vector<SourcePath> table;   // the session's source paths
  TableOrder order;                // how the session ordered them
  const char* destDir;             // destination directory ("" for in place)
  // Bits combine and some override others: 0x200 together with kOutOfPlace still leaves the item
  // at its source path, so "/dest" is ignored.
  unsigned long options;           // restore options word
  std::string item;                // the item's source path
  unsigned long mode;              // the item's h_mode
  unsigned int osType;             // the item's source operating system
  // Left empty in rows that expect a refusal; the test then checks both outputs against the empty
  // string and does not look at this field.
  std::string expected;            // destination, when expectedError is 0
  int expectedError;               // ClExceptError id, 0 for success
  SessionSetup session = nullptr;  // the owning session's mode, null for no session
  // 0 adds no suffix. Another value adds ",<version>" only when a session owns the factory and its
  // mode allows it, and the suffix goes before a trailing ";1" of an OpenVMS item.
  unsigned long version = 0;       // version of the item (createRestoreObject's argument)
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Whether `path` is `root` or lies below it, with no ".." component.
bool isBelow(const std::string& path, const std::string& root) {
  // Also rejects a path shorter than the root, since the comparison then sees fewer characters
  // than the root has.
  if (path.compare(0, root.size(), root) != 0) {
    return false;
  }
  // A plain text prefix is not enough: "/destx" starts with "/dest" but lies beside it, so the
  // next character must be a separator. A root that ends in a separator, such as "/" or "/dest/",
  // has already matched it. The root must not be empty, because back() needs a character.
  if (path.size() > root.size() && path[root.size()] != '/' && root.back() != '/') {
    return false;
  }
  // Looks for ".." as a whole component, in the middle or at the end. A name that merely starts
  // with two dots, such as "/dest/..x", passes. The size test keeps the subtraction from wrapping
  // around on a path of fewer than three characters.
  return path.find("/../") == std::string::npos &&
         (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

// Builds all the rows at once, before any of them runs. Row names must stay different after each
// character that is not a letter or digit has become an underscore, because they turn into test
// names.
std::vector<TranslationCase> translationCases() {
  // This text and the next can be ordinary locals because the rows copy them into the std::string
  // members item and expected.
  const std::string longName = "/" + repeat('n', 1026);        // 1027 bytes: the header's limit
  // Putting the separator in front of the drive takes the converted name past the 1024 characters
  // that windowsPathToUnixPath accepts. The item must then be refused, not shortened to a name
  // that could belong to something else.
  const std::string longWindows = "C:\\" + repeat('w', 1024);  // converts to 1029 bytes
  // Static: the table rows keep pointers into these texts.
  static const std::string longParent = "/" + repeat('p', 1000);
  // 1006 characters, so the entry counts as its parent folder. "/ppp.../other/f" is not below
  // "/ppp.../leaf" and yet matches; level 1 then removes the long component and leaves
  // "/dest/other/f".
  static const std::string longEntry = longParent + "/leaf";
  // A strip level removes that many leading components but leaves the last one: levels 3 and 5 on
  // "/a/b/c" and "/a/b" give "/c" and "/b". Which entry supplies the level depends on the deepest
  // ancestor found: with "/a" at 0 and "/a/b" at 1, "/a/b/c" takes level 1 and becomes
  // "/dest/b/c", while "/a/bc/d" only has "/a" and keeps everything.
  return {
      // --- in place and synthetic full: items stay at their source path ---
      {"in place keeps the source path",
       {{"/data", 0}},
       TableOrder::kFactoryOrder,
       "",
       0,
       "/data/x/f",
       kFile,
       kUnix,
       "/data/x/f",
       kNoError},
      {"synthetic full ignores the destination",
       {{"/data", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | 0x200,
       "/data/x/f",
       kFile,
       kUnix,
       "/data/x/f",
       kNoError},
      // --- flat out-of-place restores: the name below the destination ---
      {"flat restore keeps the name",
       {{"/a", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/b/c",
       kFile,
       kUnix,
       "/dest/c",
       kNoError},
      {"flat restore of an absolute system path",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/etc/passwd",
       kFile,
       kUnix,
       "/dest/passwd",
       kNoError},
      {"flat restore without a name gives the destination",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "c",
       kFile,
       kUnix,
       "/dest/",
       kNoError},
      // --- keep-tree (0x10), strip levels 0..n and too many ---
      {"strip 0",
       {{"/a", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b/c",
       kFile,
       kUnix,
       "/dest/a/b/c",
       kNoError},
      {"strip 1",
       {{"/a", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b/c",
       kFile,
       kUnix,
       "/dest/b/c",
       kNoError},
      {"strip 2 of the entry /a/b",
       {{"/a/b", 2}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b/c/d",
       kFile,
       kUnix,
       "/dest/c/d",
       kNoError},
      {"destination with a trailing slash",
       {{"/a/b", 2}},
       TableOrder::kFactoryOrder,
       "/dest/",
       kOutOfPlace | kKeepTree,
       "/a/b/c/d",
       kFile,
       kUnix,
       "/dest/c/d",
       kNoError},
      {"strip as deep as the item keeps its name",
       {{"/a", 3}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b/c",
       kFile,
       kUnix,
       "/dest/c",
       kNoError},
      {"too many levels keep the last component",
       {{"/a", 5}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b",
       kFile,
       kUnix,
       "/dest/b",
       kNoError},
      {"too many levels of a directory",
       {{"/a", 5}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b",
       kDirectory,
       kUnix,
       "/dest/b",
       kNoError},
      {"keep-tree below the root destination",
       {{"/a", 1}},
       TableOrder::kFactoryOrder,
       "/",
       kOutOfPlace | kKeepTree,
       "/a/b/c",
       kFile,
       kUnix,
       "/b/c",
       kNoError},
      // --- 0x20000: the first entry's strip level for every item ---
      {"0x20000 takes the first entry's level",
       {{"/x", 3}, {"/a", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTreeFirst,
       "/x/y/z",
       kFile,
       kUnix,
       "/dest/y/z",
       kNoError},
      {"0x20000 with no source path",
       {},
       TableOrder::kAsGiven,
       "/dest",
       kOutOfPlace | kKeepTreeFirst,
       "/x/y",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      // --- the table search ---
      {"a prefix by whole components only",
       {{"/data", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/database/x",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"the root entry matches every item",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/q/r",
       kFile,
       kUnix,
       "/dest/q/r",
       kNoError},
      {"the most specific entry wins",
       {{"/a", 0}, {"/a/b", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b/c",
       kFile,
       kUnix,
       "/dest/b/c",
       kNoError},
      // The search tries each ancestor of the item, deepest first, cut out of the item's name.
      {"an entry that is a name prefix but no ancestor is passed over",
       {{"/a", 0}, {"/a/b", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/bc/d",
       kFile,
       kUnix,
       "/dest/a/bc/d",
       kNoError},
      {"doubled separators in the item still find the deepest entry",
       {{"/a", 0}, {"/a/b", 2}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a//b///c",
       kFile,
       kUnix,
       "/dest/b///c",  // /a/b's level strips separators as they come: the doubled ones stay
       kNoError},
      {"a folder that is itself an entry takes that entry",
       {{"/a", 0}, {"/a/b", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b",
       kDirectory,
       kUnix,
       "/dest/b/",  // the folder's key ends with a separator, and so does its destination
       kNoError},
      {"the root entry is the last ancestor tried",
       {{"/", 1}, {"/x/y", 2}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/x/z/w",
       kFile,
       kUnix,
       "/dest/z/w",
       kNoError},
      {"a relative item is searched from the root",
       {{"/a", 0}, {"/a/b", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "a/b/c",
       kFile,
       kUnix,
       "/dest/b/c",
       kNoError},
      {"/b/d is found beside /b-c",
       {{"/a", 0}, {"/b-c", 1}, {"/b/d", 2}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/b/d/e",
       kFile,
       kUnix,
       "/dest/e",
       kNoError},
      {"/b-c is found beside /b/d",
       {{"/a", 0}, {"/b-c", 1}, {"/b/d", 2}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/b-c/f",
       kFile,
       kUnix,
       "/dest/f",
       kNoError},
      {"a strcmp-sorted table is still searched right",
       {{"/a", 0}, {"/b-c", 1}, {"/b/d", 2}},
       TableOrder::kStrcmpOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/b/d/e",
       kFile,
       kUnix,
       "/dest/e",
       kNoError},
      {"an entry that never arrived is skipped",
       {{nullptr, 0}, {"/a", 1}},
       TableOrder::kAsGiven,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b",
       kFile,
       kUnix,
       "/dest/b",
       kNoError},
      {"an entry of 960 characters or more matches by its parent",
       {{longEntry.c_str(), 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       longParent + "/other/f",
       kFile,
       kUnix,
       "/dest/other/f",
       kNoError},
      // --- Windows and Novell sources ---
      {"Windows drive path",
       {{"/C:/Data", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "C:\\Data\\x\\y",
       kFile,
       kWindows,
       "/dest/Data/x/y",
       kNoError},
      {"Windows tables compare without case",
       {{"/c:/data", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "C:\\DATA\\X",
       kFile,
       kWindows,
       "/dest/DATA/X",
       kNoError},
      {"Unix sources compare with case",
       {{"/c:/data", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/C:/DATA/X",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"Windows UNC path",
       {{"/srv/share", 2}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "\\\\srv\\share\\f",
       kFile,
       kWindows,
       "/dest/share/f",
       kNoError},
      {"Novell paths convert like Windows ones",
       {{"/SYS/vol", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "SYS\\vol\\f",
       kFile,
       kNovell,
       "/dest/vol/f",
       kNoError},
      {"a Windows name too long to convert",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       longWindows,
       kFile,
       kWindows,
       "",
       kNoPrefix},
      // --- application layouts ---
      {"component indexing keeps two components",
       {{"/x", 0}},
       TableOrder::kFactoryOrder,
       "/d",
       kOutOfPlace | 0x40 | 0x100,
       "/x/y/z",
       kFile,
       kUnix,
       "/d/y/z",
       kNoError},
      {"component indexing of a one-component path",
       {{"/x", 0}},
       TableOrder::kFactoryOrder,
       "/d",
       kOutOfPlace | 0x40 | 0x100,
       "/z",
       kFile,
       kUnix,
       "",
       kEmptyTranslation},
      {"0x40 without 0x100 is a flat restore",
       {{"/x", 0}},
       TableOrder::kFactoryOrder,
       "/d",
       kOutOfPlace | 0x40,
       "/x/y/z",
       kFile,
       kUnix,
       "/d/z",
       kNoError},
      {"index reconstruction",
       {{"/x/%IDXDB%/a", 0}},
       TableOrder::kFactoryOrder,
       "/d",
       kOutOfPlace | 0x4000000,
       "/x/%IDXDB%/a/b",
       kFile,
       kUnix,
       "/d/%IDXDB%/a/b",
       kNoError},
      {"index reconstruction without the marker",
       {{"/x", 0}},
       TableOrder::kFactoryOrder,
       "/d",
       kOutOfPlace | 0x4000000,
       "/x/a/b",
       kFile,
       kUnix,
       "",
       kEmptyTranslation},
      {"HSM-triggered restore goes to the destination",
       {{"/x", 0}},
       TableOrder::kFactoryOrder,
       "/d/file",
       kOutOfPlace | 0x80000000UL,
       "/x/a",
       kFile,
       kUnix,
       "/d/file",
       kNoError},
      // --- hostile items: refused or contained, never outside the destination ---
      {"'..' as the name of a flat restore",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/..",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"'..' climbing out of a keep-tree restore",
       {{"/a", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/../../etc/passwd",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"'..' inside an in-place restore",
       {{"/a", 0}},
       TableOrder::kFactoryOrder,
       "",
       0,
       "/a/../etc/shadow",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"'..' from a Windows source",
       {{"/C:/d", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "C:\\d\\..\\..\\x",
       kFile,
       kWindows,
       "",
       kNoPrefix},
      {"'..' in component indexing",
       {{"/x", 0}},
       TableOrder::kFactoryOrder,
       "/d",
       kOutOfPlace | 0x40 | 0x100,
       "/x/../..",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"'..' after the index marker",
       {{"/x/%IDXDB%/a", 0}},
       TableOrder::kFactoryOrder,
       "/d",
       kOutOfPlace | 0x4000000,
       "/x/%IDXDB%/../../etc",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"an absolute system path stays below the destination",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/etc/shadow",
       kFile,
       kUnix,
       "/dest/etc/shadow",
       kNoError},
      {"doubled separators stay below the destination",
       {{"/etc", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "//etc//passwd",
       kFile,
       kUnix,
       "/dest//etc//passwd",
       kNoError},
      {"a relative in-place item",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "",
       0,
       "etc/passwd",
       kFile,
       kUnix,
       "",
       kNoPrefix},
      {"the root alone has no destination",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/",
       kDirectory,
       kUnix,
       "",
       kEmptyTranslation},
      {"a 1027-byte name is contained",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       longName,
       kFile,
       kUnix,
       "/dest" + longName,
       kNoError},
      // --- application layouts and session modes (with a session as owner) ---
      {"app 104 puts the no-browse folder in front",
       {{"/+NOBROWSE+/a", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b",
       kFile,
       kUnix,
       "/dest/a/b",
       kNoError,
       appType104},
      {"app 104 keeps an existing no-browse folder",
       {{"/+NOBROWSE+/a", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/+NOBROWSE+/a/c",
       kFile,
       kUnix,
       "/dest/a/c",
       kNoError,
       appType104},
      {"app 106 takes the strip level without the volume group",
       {{"/vg/mnt", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/mnt/f",
       kFile,
       kUnix,
       "/dest/mnt/f",
       kNoError,
       appType106},
      {"app 106 flat names end at either separator",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/b\\c",
       kFile,
       kUnix,
       "/dest/c",
       kNoError,
       appType106},
      {"HBase incremental below the destination",
       {{"/hb", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/hb/~INCREMENTAL~/dest/t/f",
       kFile,
       kUnix,
       "/dest/t/f",
       kNoError,
       hbase},
      {"HBase incremental leaving the destination",
       {{"/hb", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/hb/~INCREMENTAL~/etc/passwd",
       kFile,
       kUnix,
       "",
       kNoPrefix,
       hbase},
      {"content indexing outside the destination",
       {{"/a", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b",
       kFile,
       kUnix,
       "",
       kNoPrefix,
       contentIndexing},
      {"Greenplum restores to the destination",
       {{"/a", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b/c",
       kFile,
       kUnix,
       "/dest",
       kNoError,
       greenplum},
      {"Salesforce destinations strip nothing",
       {{"/a", 2}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/a/b/c",
       kFile,
       kUnix,
       "/dest/a/b/c",
       kNoError,
       salesforce},
      {"cache-DB items strip three levels at least",
       {{"/%CACHEDB%/db", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/%CACHEDB%/db/x/y",
       kFile,
       kUnix,
       "/dest/y",
       kNoError,
       cacheDB},
      {"cache-DB items outside the table take the first entry",
       {{"/%CACHEDB%/db", 1}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/other/x/y",
       kFile,
       kUnix,
       "/dest/x/y",
       kNoError,
       cacheDB},
      {"version suffix",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/f",
       kFile,
       kUnix,
       "/dest/f,3",
       kNoError,
       plainSession,
       3},
      {"version suffix before the OpenVMS version",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/f;1",
       kFile,
       49,
       "/dest/f,3;1",
       kNoError,
       plainSession,
       3},
      {"extension and version before the OpenVMS version",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/f;1",
       kFile,
       49,
       "/dest/f.x,3;1",
       kNoError,
       fileExtension,
       3},
      {"app 37 gets no version suffix",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/f",
       kFile,
       kUnix,
       "/dest/f",
       kNoError,
       appType37,
       3},
      {"no session, no version suffix",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/a/f",
       kFile,
       kUnix,
       "/dest/f",
       kNoError,
       nullptr,
       3},
      {"multiplexed database to the session's path",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/backup/name",
       kFile,
       kUnix,
       "/db/file1",
       kNoError,
       multiplexedDB},
      {"multiplexed database path with '..'",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/backup/name",
       kFile,
       kUnix,
       "",
       kNoPrefix,
       multiplexedDBClimbing},
      {"multiplexed database with no path left",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace,
       "/backup/name",
       kFile,
       kUnix,
       "",
       kNoPrefix,
       multiplexedDBExhausted},
      {"'..' and '.' names in a 1027-byte path",
       {{"/", 0}},
       TableOrder::kFactoryOrder,
       "/dest",
       kOutOfPlace | kKeepTree,
       "/./" + repeat('m', 1000) + "/../../../x",
       kFile,
       kUnix,
       "",
       kNoPrefix},
  };
}

class PathTranslationTest : public ::testing::TestWithParam<TranslationCase> {};

// Runs one row through preapreFileName and brings its three ways of ending (true, false, a thrown
// ClExceptError) down to one number. A refused row must leave both outputs empty; an accepted one
// must give the same absolute path in both and, for a normal out-of-place restore, stay below the
// destination.
TEST_P(PathTranslationTest, PreparesTheDestinationOrRefusesTheItem) {
  const TranslationCase& c = GetParam();
  // Declared before the factory, which receives only a raw pointer to it, so that the session is
  // destroyed after the factory.
  std::unique_ptr<FclRestore> session;
  if (c.session != nullptr) {
    session = std::make_unique<FclRestore>();
    // The mode is in place before the factory is constructed with the session, so the order holds
    // whether a setting is read at construction or with each item.
    c.session(*session);
  }
  FSRSrcPath* table = factorytest::makeTable(c.table, c.order);
  // The constructor takes a writable char pointer, so the literal is copied first. For an in-place
  // row &dest[0] points at the terminator, which is a valid empty string and not a null pointer.
  std::string dest = c.destDir;
  FsRestoreUnixObjectsFactory factory(nullptr, table, static_cast<int>(c.table.size()), &dest[0],
                                      c.options, session.get());
  // preapreFileName has no version parameter, so the version has to be on the factory before the
  // call.
  factory.setVersion(c.version);
  QXFileHeader header = factorytest::makeHeader(c.item, c.mode, c.osType);

  // Outputs still holding an earlier item's destination.
  std::string path = "/stale/previous-item";
  std::string translated = "/stale/previous-item";
  int error = 0;
  try {
    // False and an exception are different results: false means that the translation came out
    // empty, as for the root folder alone, while a refused name throws. Rows state which of the
    // two they expect.
    if (!factory.preapreFileName(c.item.c_str(), path, translated, &header)) {
      error = kEmptyTranslation;
    }
  } catch (const ClExceptError& e) {
    error = e.getErrCode();
  }
  EXPECT_EQ(error, c.expectedError) << std::hex << "0x" << error;
  // Stale text in either output would send a refused item to the destination of the item before
  // it. The return is needed as well: the checks below call front(), which is not allowed on an
  // empty string.
  if (c.expectedError != kNoError) {
    EXPECT_EQ(path, "");
    EXPECT_EQ(translated, "");
    return;
  }
  EXPECT_EQ(path, c.expected);
  EXPECT_EQ(translated, c.expected);
  EXPECT_EQ(path.front(), '/');
  // Three kinds of row may rightly end outside destDir: in-place ones, those with 0x200, which
  // stay at the source path, and multiplexedDB, whose path comes from the session. The setups are
  // compared as function pointers, so a new setup that also supplies its own path has to be added
  // here.
  if ((c.options & kOutOfPlace) && !(c.options & 0x200) && c.session != multiplexedDB) {
    EXPECT_TRUE(isBelow(path, c.destDir)) << path;
  }
}

// gtest accepts only letters, digits and underscores in a parameter name and requires each name to
// be unique. "/b/d is found beside /b-c" becomes "_b_d_is_found_beside__b_c", which still differs
// from the row with the two paths exchanged.
INSTANTIATE_TEST_SUITE_P(Items, PathTranslationTest, ::testing::ValuesIn(translationCases()),
                         [](const ::testing::TestParamInfo<TranslationCase>& row) {
                           std::string name;
                           for (const char* p = row.param.name; *p != '\0'; ++p) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have for bytes above 127.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The factory's prepared file name is the one the next restore object gets: an item that is
// refused must not leave the previous item's name there.
TEST(PathTranslationObjectChoice, ARefusedItemLeavesNoEarlierName) {
  FSRSrcPath* table = factorytest::makeTable({{"/a", 1}}, TableOrder::kFactoryOrder);
  char dest[] = "/dest";
  // One factory serves both items on purpose: the names that the first one leaves behind are what
  // the second one must clear.
  FsRestoreUnixObjectsFactory factory(nullptr, table, 1, dest, kOutOfPlace | kKeepTree, nullptr);

  QXFileHeader good = factorytest::makeHeader("/a/b/c", kFile, kUnix);
  // The caller owns the returned object, hence the unique_ptr. Level 1 of "/a" removes one
  // component, so the prepared name is "/dest/b/c".
  std::unique_ptr<FsRestoreObject> object(factory.createRestoreObject(&good, 0));
  EXPECT_NE(object, nullptr);
  EXPECT_EQ(factory.getFilename(), "/dest/b/c");
  EXPECT_EQ(factory.getFilenameA(), "/dest/b/c");

  QXFileHeader hostile = factorytest::makeHeader("/a/../../etc/passwd", kFile, kUnix);
  try {
    factory.createRestoreObject(&hostile, 0);
    // Records a failure without leaving the test, so the two name checks at the end still run when
    // the refusal does not happen.
    ADD_FAILURE() << "a '..' item was not refused";
  } catch (const ClExceptError& e) {
    EXPECT_EQ(e.getErrCode(), kNoPrefix);
  }
  // Both getters have to be empty; "/dest/b/c" in either of them would be the name of the earlier
  // item.
  EXPECT_EQ(factory.getFilename(), "");
  EXPECT_EQ(factory.getFilenameA(), "");
}

// translatePathname is also called on its own (seek decisions, the companion): it refuses the
// same names and never hands back what the caller's string held.
TEST(PathTranslationDirect, RefusesClimbingResultsAndClearsTheOutput) {
  FSRSrcPath* table = factorytest::makeTable({{"/a", 1}}, TableOrder::kFactoryOrder);
  char dest[] = "/dest";
  FsRestoreUnixObjectsFactory factory(nullptr, table, 1, dest, kOutOfPlace | kKeepTree, nullptr);
  std::string to = "/stale";
  // The header is null in these direct calls, so the translation has to manage with the path and
  // the type bits alone. "/a/../x" does begin with the entry "/a"; it is the ".." that gets it
  // refused.
  EXPECT_THROW(factory.translatePathname(to, "/a/../x", nullptr, 0x8000), ClExceptError);
  EXPECT_EQ(to, "");
  to = "/stale";
  // The other reason for a refusal: no entry covers "/b/x". The output is refilled beforehand,
  // since the check would otherwise pass on the text cleared by the first call.
  EXPECT_THROW(factory.translatePathname(to, "/b/x", nullptr, 0x8000), ClExceptError);
  EXPECT_EQ(to, "");
  // The same factory still translates after two refusals, so a thrown error leaves it usable.
  factory.translatePathname(to, "/a/b/x", nullptr, 0x8000);
  EXPECT_EQ(to, "/dest/b/x");
  factory.translatePathname(to, "/a/b", nullptr, 0x4000);  // a directory keeps its name
  // The separator at the end shows that the directory type was used; the path passed in has none.
  EXPECT_EQ(to, "/dest/b/");
}

// During an iPhoto restore the translation follows the image the reader is at. Only the reader
// gets that destination and moves the previous image on; any other thread (the seek decision,
// asking about another item) gets no destination and leaves the reader's state as it was.
TEST(PathTranslationDirect, AnIphotoDestinationIsTheReadersAlone) {
  KyTestEnv env;
  FclRestore session;
  session.m_internal->SetIphotoFileRestore(true);
  // The destination is built from this link name and not from the path passed in, which is why the
  // calls below can ask for the unrelated "/a/other" and still expect the image.
  session.m_internal->SetIphotoCurrentLinkName("/Masters/2014/img.jpg");
  session.m_internal->SetIphotoPreviousImagePath("/before");
  FSRSrcPath* table = factorytest::makeTable({{"/a", 1}}, TableOrder::kFactoryOrder);
  std::string dest = env.path("dest");
  FsRestoreUnixObjectsFactory factory(nullptr, table, 1, &dest[0], kOutOfPlace | kKeepTree,
                                      &session);

  std::string to = "/stale";
  // Called from the test's own thread, which has not been marked as the reader. The empty result
  // is not an error here: nothing is thrown, and the stale text is cleared.
  factory.translatePathname(to, "/a/other", nullptr, 0x8000);
  EXPECT_EQ(to, "");
  EXPECT_EQ(session.m_internal->GetIphotoPreviousImagePath(), "/before");

  std::thread reader([&] {
    // Set inside the new thread and before the call, because the translation decides by it whether
    // the caller is the reader.
    g_fclOnReaderThread = true;
    factory.translatePathname(to, "/a/other", nullptr, 0x8000);
  });
  // The lambda writes to "to" and to the session by reference, so the thread must have finished
  // before either is read and before these locals go out of scope.
  reader.join();
  EXPECT_EQ(to, dest + "/Masters/2014/img.jpg");
  // The previous image has moved from "/before" to the destination just given, a change that the
  // call from the other thread must not make.
  EXPECT_EQ(session.m_internal->GetIphotoPreviousImagePath(), dest + "/Masters/2014/img.jpg");
}

TEST(WindowsPathToUnixPath, ConvertsSeparatorsAndBoundsTheLength) {
  struct Row {
    std::string in;
    unsigned long options;
    bool ok;
    std::string out;
  };
  // A name without a leading separator gets one, so "D:\dir\f" becomes "/D:/dir/f" and the empty
  // string becomes "/"; "\srv\share" only has its separators turned. Option 0x200 returns the text
  // untouched. The two long rows sit on either side of the limit: 1023 characters after the
  // separator make exactly 1024 and pass, one more fails.
  const std::vector<Row> rows = {
      {"D:\\dir\\f", 0, true, "/D:/dir/f"},
      {"\\srv\\share", 0, true, "/srv/share"},
      {"D:\\dir\\f", 0x200, true, "D:\\dir\\f"},
      {std::string(1024, 'x'), 0, false, std::string(1024, 'x')},  // 1025 > 1024
      {"/" + std::string(1023, 'x'), 0, true, "/" + std::string(1023, 'x')},
      {"", 0, true, "/"},
  };
  for (const Row& row : rows) {
    // Filled beforehand so that the failing row proves something: even when the answer is false,
    // the output is overwritten, with the unconverted input.
    std::string out = "stale";
    EXPECT_EQ(windowsPathToUnixPath(row.in.c_str(), out, row.options), row.ok) << row.in;
    EXPECT_EQ(out, row.out) << row.in;
  }
}

TEST(SourcePathOrder, SortAndSearchAgree) {
  // Sorted with the factory's order, each listed path is found by the search comparator at the
  // entry itself: the disagreement of a byte-wise sort ("/b-c" before "/b/d" but "b" < "b-c" by
  // components) cannot hide an entry.
  FSRSrcPath* table =
      factorytest::makeTable({{"/b/d", 0}, {"/a", 0}, {"/b-c", 0}, {"/b", 0}, {"/B", 0}, {"/", 0}},
                             TableOrder::kFactoryOrder);
  // Order goes by component, not by byte. The root has no components and comes first, "B" sorts
  // before "a" by character value, a parent comes before its child, and "b-c" follows everything
  // below "b" because "b" is the shorter component.
  const std::vector<std::string> sorted = {"/", "/B", "/a", "/b", "/b/d", "/b-c"};
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(table[i].path, sorted[i]);
  }
  // A search key is an ordinary table entry of which only the path is filled in. The paths are
  // writable arrays because the member is a non-const char pointer.
  FSRSrcPath key;
  char keyPath[] = "/b/d/e";
  key.path = keyPath;
  // The comparator answers 0 when the entry is a leading part of the key by whole components, not
  // only when the two are equal. Several entries can therefore match one key, here "/b/d" and
  // "/b", and a 0 alone does not tell which of them is the deepest.
  EXPECT_EQ(FsRestoreUnixObjectsFactory::cmpFunc(&key, &table[4]), 0);  // /b/d is a prefix
  EXPECT_EQ(FsRestoreUnixObjectsFactory::cmpFunc(&key, &table[3]), 0);  // /b as well
  EXPECT_LT(FsRestoreUnixObjectsFactory::cmpFunc(&key, &table[5]), 0);  // before /b-c
  EXPECT_GT(FsRestoreUnixObjectsFactory::cmpFunc(&key, &table[2]), 0);  // after /a
  // "/data" is a prefix of "/database/x" as text but not as a component, so the two must not
  // match; otherwise the item would take the strip level of a folder it is not in.
  char database[] = "/database/x";
  key.path = database;
  char data[] = "/data";
  FSRSrcPath entry;
  entry.path = data;
  EXPECT_NE(FsRestoreUnixObjectsFactory::cmpFunc(&key, &entry), 0);
  char upper[] = "/DATA/x";
  key.path = upper;
  // The same pair under both comparators: only the one without case treats "/DATA/x" as lying
  // below "/data".
  EXPECT_EQ(FsRestoreUnixObjectsFactory::cmpFuncCase(&key, &entry), 0);
  EXPECT_NE(FsRestoreUnixObjectsFactory::cmpFunc(&key, &entry), 0);
  // This table was not handed to a factory, so the test releases it itself. The count must agree
  // with the number of entries given to makeTable.
  factorytest::freeTable(table, 6);
}

}  // namespace

namespace {

// Walks each path to its end through getNextSegment. Leading, doubled and trailing separators
// produce no empty component, a relative path works like an absolute one, and "/" and "" give
// nothing at all.
TEST(PathSegment, YieldsComponentsWithoutEmptyOnes) {
  struct Row {
    const char* path;
    std::vector<std::string> components;
  };
  const std::vector<Row> rows = {
      {"/a//b/", {"a", "b"}}, {"/", {}}, {"", {}}, {"//x", {"x"}}, {"rel/y", {"rel", "y"}},
  };
  for (const Row& row : rows) {
    FsRestoreUnixObjectsFactory::PathSegment walk(row.path);
    std::vector<std::string> seen;
    // A null pointer marks the end, so a path without components ends the loop at the first call.
    for (const char* part = walk.getNextSegment(); part != nullptr; part = walk.getNextSegment()) {
      seen.emplace_back(part);
    }
    EXPECT_EQ(seen, row.components) << row.path;
  }
  // A path longer than the usual capacity is copied whole.
  const std::string longPath = "/" + std::string(2000, 'q') + "/end";
  FsRestoreUnixObjectsFactory::PathSegment walk(longPath.c_str());
  EXPECT_EQ(std::string(walk.getNextSegment()), std::string(2000, 'q'));
  EXPECT_EQ(std::string(walk.getNextSegment()), "end");
  EXPECT_EQ(walk.getNextSegment(), nullptr);
}

}  // namespace

namespace {

// A factory whose path translation gives nothing for one name, as a platform translation may.
class EmptyTranslationFactory : public FsRestoreUnixObjectsFactory {
 public:
  using FsRestoreUnixObjectsFactory::FsRestoreUnixObjectsFactory;
  // Overrides the step that preapreFileName calls to get the destination, so the handling of an
  // empty result can be tested without depending on which real paths lead to one.
  void translatePathname(std::string& to, const std::string& from, QXFileHeader* hdr,
                         unsigned short mode) override {
    // Clears the output and returns without throwing, which is what separates an empty translation
    // from a refusal. Other names go through the base class unchanged.
    if (from == "/data/none") {
      to.clear();
      return;
    }
    FsRestoreUnixObjectsFactory::translatePathname(to, from, hdr, mode);
  }
};

// An empty path translation answers false with both outputs empty (no earlier item's name is
// left), and the object the factory would make for that item is refused with 0x1700002E.
TEST(PathTranslationEmpty, AnEmptyTranslationAnswersFalseAndTheItemIsRefused) {
  FSRSrcPath* table = factorytest::makeTable({{"/data", 0}}, TableOrder::kAsGiven);
  std::string dest = "/restore";
  // Out of place without keep-tree, so the name is placed directly below the destination:
  // "/data/some" becomes "/restore/some" and not "/restore/data/some".
  EmptyTranslationFactory factory(nullptr, table, 1, &dest[0], kOutOfPlace, nullptr);
  QXFileHeader header = factorytest::makeHeader("/data/none", kFile, kUnix);
  std::string path = "/stale/previous-item";
  std::string translated = "/stale/previous-item";
  EXPECT_FALSE(factory.preapreFileName("/data/none", path, translated, &header));
  EXPECT_EQ(path, "");
  EXPECT_EQ(translated, "");
  // Shows that the false answer was for that one name only: the same factory and the same output
  // strings work for the next item. The header still carries "/data/none", so the destination
  // follows the name argument.
  EXPECT_TRUE(factory.preapreFileName("/data/some", path, translated, &header));
  EXPECT_EQ(path, "/restore/some");

  int error = 0;
  try {
    // createRestoreObject goes by the name in the header and turns the empty translation into an
    // exception. If it did return an object, the unique_ptr would free it and error would stay 0,
    // which fails the check below.
    std::unique_ptr<FsRestoreObject> object(factory.createRestoreObject(&header, 0));
  } catch (const ClExceptError& e) {
    error = e.getErrCode();
  }
  EXPECT_EQ(error, kNoPrefix);
}

}  // namespace

namespace {

// One item of a sequence that one factory translates in turn.
struct SequenceStep {
  unsigned int osType;   // the item's source operating system
  const char* item;      // its source path
  unsigned long mode;    // its h_mode
  // Null and an empty string are not interchangeable: null is what selects the expected error.
  const char* expected;  // its destination, or null when it is refused with 0x1700002E
};

// All steps of a case share one factory, so the outcome of a step may depend on the steps before
// it, and their order is part of the case.
struct SequenceCase {
  const char* name;                 // what the row shows
  std::vector<SourcePath> table;    // the source paths, in the factory's order
  // With a session, a change to a Windows item also converts the table's texts: the entry "\data"
  // does not match "/data/x/f1" at first but matches "\data\x\f2" afterwards. Without one, only
  // the compare mode changes.
  bool withSession;                 // a session owns the factory (its table order follows items)
  std::vector<SequenceStep> steps;  // the items, in the order they come
};

// The source-path search keeps its answer for the folder of the item before: each row sends
// items whose folder is the one before, so an answer kept past a change of the table or of its
// compare mode, or put before the item's own entry, would give a wrong destination or let a
// refused name through.
TEST(PathTranslationSequence, ItemsOfOneFolderGetTheSearchAnswerTheTableGivesNow) {
  // In the first row "/a/b/f" is an entry of its own with level 0 and keeps its whole path.
  // "/a/b/g" in the same folder falls back to "/a" with level 1 and becomes "/dest/b/g". The third
  // step asks for "/a/b/f" again, now that the folder's answer is "/a", and must still get its own
  // entry. In the last row "/a/b/c" has level 2 and its parent's entry level 1, so the answer has
  // to change each time the items move between the two folders.
  const std::vector<SequenceCase> rows = {
      {"an entry that is the item itself wins over its folder's answer",
       {{"/a", 1}, {"/a/b/f", 0}},
       false,
       {{kUnix, "/a/b/f", kFile, "/dest/a/b/f"},
        {kUnix, "/a/b/g", kFile, "/dest/b/g"},
        {kUnix, "/a/b/f", kFile, "/dest/a/b/f"}}},
      {"a Windows item switches to comparing without case, a Unix item back",
       {{"/data", 1}},
       false,
       {{kUnix, "/DATA/x/f1", kFile, nullptr},
        {kWindows, "\\DATA\\x\\f2", kFile, "/dest/x/f2"},
        {kUnix, "/DATA/x/f3", kFile, nullptr},
        {kWindows, "\\DATA\\x\\f4", kFile, "/dest/x/f4"}}},
      {"with a session the switch also sorts the table and converts its texts",
       {{"\\data", 1}},
       true,
       {{kUnix, "/data/x/f1", kFile, nullptr},
        {kWindows, "\\data\\x\\f2", kFile, "/dest/x/f2"},
        {kWindows, "\\DATA\\x\\f3", kFile, "/dest/x/f3"},
        {kUnix, "/DATA/x/f4", kFile, nullptr}}},
      {"a name that climbs is refused in a folder already searched",
       {{"/a", 1}},
       false,
       {{kUnix, "/a/b/f", kFile, "/dest/b/f"},
        {kUnix, "/a/b/..", kFile, nullptr},
        {kUnix, "/a/b/../../../etc/passwd", kFile, nullptr},
        {kUnix, "/a/b/g", kFile, "/dest/b/g"}}},
      {"a directory and the items below it",
       {{"/a", 1}, {"/a/b/c", 2}},
       false,
       {{kUnix, "/a/b/c", kDirectory, "/dest/c/"},
        {kUnix, "/a/b/c/f", kFile, "/dest/c/f"},
        {kUnix, "/a/b/d", kFile, "/dest/b/d"},
        {kUnix, "/a/b/c/g", kFile, "/dest/c/g"}}},
  };
  for (const SequenceCase& row : rows) {
    // Adds the row's name to every failure inside the loop body, with the item's path added
    // further down; without them a failure would show only the line shared by all rows.
    SCOPED_TRACE(row.name);
    std::unique_ptr<FclRestore> session;
    if (row.withSession) {
      session = std::make_unique<FclRestore>();
    }
    FSRSrcPath* table = factorytest::makeTable(row.table, TableOrder::kFactoryOrder);
    char dest[] = "/dest";
    // Created once for each row and outside the loop over the steps: a new factory for each item
    // would have no kept search answer, and the test would prove nothing.
    FsRestoreUnixObjectsFactory factory(nullptr, table, static_cast<int>(row.table.size()), dest,
                                        kOutOfPlace | kKeepTree, session.get());
    for (const SequenceStep& step : row.steps) {
      SCOPED_TRACE(step.item);
      // The source type is set per item, and it is this change from one header to the next that
      // switches the compare mode.
      QXFileHeader header = factorytest::makeHeader(step.item, step.mode, step.osType);
      // Refilled for each step, so a refused item cannot pass merely because the step before it
      // had left the strings empty.
      std::string path = "/stale/previous-item";
      std::string translated = "/stale/previous-item";
      int error = kNoError;
      try {
        if (!factory.preapreFileName(step.item, path, translated, &header)) {
          error = kEmptyTranslation;
        }
      } catch (const ClExceptError& e) {
        error = e.getErrCode();
      }
      // A false answer is stored as kEmptyTranslation and so fails here: the refused steps have to
      // throw kNoPrefix and nothing else.
      EXPECT_EQ(error, step.expected != nullptr ? kNoError : kNoPrefix)
          << std::hex << "0x" << error;
      EXPECT_EQ(path, step.expected != nullptr ? step.expected : "");
      // Covers refused items too: path was just compared with the empty string, so equality means
      // that both outputs were cleared.
      EXPECT_EQ(translated, path);
    }
  }
}

}  // namespace
