// Application-specific item renames: database and application backups store their files under
// paths that differ from where the restore puts them. Right after an item's header is converted,
// one rule chosen by the application type and the reserved-string options may rename the item,
// skip it, or (the MySQL index fetch) end the restore. The first rule that applies is the only
// one used.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FSRRecords.h"
#include "FclRestore.h"
#include "FclRestoreCodes.h"
#include "FclRestoreUNIX.h"
#include "QXFileHeader.h"
#include "foundation/FXString.h"
#include "log/LogWriter.h"
#include "settings/ApplicationId.h"

namespace {

constexpr unsigned long kAppPostgres = 125;
constexpr unsigned long kAppType128 = 128;
constexpr unsigned long kAppMySql = 104;
constexpr unsigned long kAppSybase = 5;
constexpr unsigned long kAppType22 = 22;
constexpr const char kNoBrowse[] = "+NOBROWSE+";
constexpr const char kSybaseDevices[] = "~KY_SYB_DEVICES~";
constexpr const char kSkipGuid22[] = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";
constexpr const char kCommitLog[] = "#COMMITLOG#";

// The new name of the item; `withLength` also rewrites h_namelen.
void rename(QXFileHeader* header, const std::string& name, bool withLength) {
  // Clearing the whole field first leaves no tail of a longer old name behind a shorter new one.
  // snprintf then cuts the text to fit and always ends it with a NUL.
  std::memset(header->h_filename, 0, sizeof header->h_filename);
  std::snprintf(header->h_filename, sizeof header->h_filename, "%s", name.c_str());
  // The stored length counts the closing NUL and is taken from the field, so it stays right for a
  // name that was cut: "/base/1" gives 8.
  if (withLength) header->h_namelen = static_cast<uint32_t>(std::strlen(header->h_filename) + 1);
}

// Joins path parts with single '/' between them.
std::string joinPath(const std::string& a, const std::string& b) {
  // An empty part adds no slash: "" and "x" give "x", not "/x". The callers rely on this when a
  // look-up yields nothing.
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool aSlash = a.back() == '/';
  const bool bSlash = b.front() == '/';
  // With a slash on both sides one is dropped, so "/a/" and "/b" give "/a/b".
  if (aSlash && bSlash) return a + b.substr(1);
  if (aSlash || bSlash) return a + b;
  return a + "/" + b;
}

// A path without '/' is returned whole, and one that ends in '/' gives "".
std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::size_t countSlashes(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '/';
  return n;
}

// The name from its n-th '/' on (n counted from 1, the leading one included); "" when it has
// fewer.
std::string fromSlash(const std::string& s, std::size_t n) {
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The count goes down only at a slash, because the character test comes first. For "/a/b/c/d"
    // and n = 3 it stops at the third slash and the result is "/c/d".
    if (s[i] == '/' && --n == 0) {
      at = i;
      break;
    }
  }
  return at == std::string::npos ? std::string() : s.substr(at);
}

// Parts of a name split at '/', empty parts kept: "/a/b" gives "", "a", "b". The backup side
// numbers the layout of these applications the same way.
std::vector<std::string> parts(const std::string& name) {
  std::vector<std::string> out;
  FXString::Split(name, "/", out, 1);
  return out;
}

// An index past the end gives "" instead of reading outside the vector, so a name with too few
// levels simply leads to an empty node or key.
std::string partOf(const std::vector<std::string>& p, std::size_t i) {
  return i < p.size() ? p[i] : std::string();
}

// Uses find because the map is const. A missing key and a key stored with an empty value look the
// same to the caller.
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto found = m.find(key);
  return found == m.end() ? std::string() : found->second;
}

}  // namespace

// Works on a copy of the header's name and tries the rules from top to bottom; a block that takes
// the item returns, so the order of the blocks decides which rule wins. The header itself changes
// only through rename(). On Skip the header may already carry a new name, as with "/" in the
// MongoDB and Splunk rules.
FclRestore::RenameOutcome FclRestore::applyItemRenames(QXFileHeader* header) {
  const unsigned long long job = logJobId();
  const unsigned long appType = getAppType();
  // Without set parameters the options count as 0, so the type 128 rule below acts as if no
  // destination had been given.
  const unsigned long long options = m_setParams ? m_setParams->options : 0;
  FclRestoreUNIX* c = m_internal;
  // Switches off three rules: the Postgres prefix removal when no WAL directory is set, and the
  // whole MongoDB and Splunk blocks.
  const bool snapArchive = c && c->IsPreOpenArchiveMsgReceived();
  // The header's name, in a room kept from item to item: no allocation for every item.
  std::string& name = m_renameName;
  name.assign(header->h_filename);

  if (appType == kAppPostgres) {
    KY_LOG(9, job, "Check for /data/ prefix. Filename %s", name.c_str());
    // compare() from position 0 is valid for names shorter than six characters too; they just do
    // not match.
    if (name.compare(0, 6, "/data/") == 0) {
      const std::string walDir = c ? c->GetPgSrcWalDir() : std::string();
      bool strip = false;
      // With no WAL directory, the prefix goes unless the restore is live block-level, uses
      // indexing V2 or got the pre-open archive message. A null m_internal answers no to all
      // three, so the prefix is removed.
      if (walDir.empty()) {
        const bool live = c && c->IsFsBlockLevelLiveRestore();
        const bool v2 = c && c->IsIndexingV2();
        if (!live && !snapArchive && !v2) {
          KY_LOG(6, job, "/data/ prefix to be removed from %s", name.c_str());
          strip = true;
        }
      } else {
        KY_LOG(6, job, "m_pgSrcWalDir is %s", walDir.c_str());
        // Only names below the WAL directory lose the prefix here. With walDir "/pg/wal" the first
        // 12 characters must be "/data/pg/wal", so "/data/pg/wal/01" becomes "/pg/wal/01" while
        // "/data/base/1" stays.
        if (name.compare(0, 5 + walDir.size(), "/data" + walDir) == 0) {
          KY_LOG(6, job, "/data/ prefix to be removed from log path %s", name.c_str());
          strip = true;
        }
      }
      if (strip) {
        // Cuts five characters, not the six that were compared, to keep the slash: "/data/base/1"
        // becomes "/base/1".
        name = name.substr(5);
        rename(header, name, true);
        KY_LOG(9, job, "Updated filename %s", name.c_str());
      }
    }
    // Runs for every Postgres item, with or without the prefix, and matches the text anywhere in
    // the path.
    if (name.find("postmaster.pid") != std::string::npos) {
      KY_LOG(2, job, "Skip %s", name.c_str());
      return RenameOutcome::Skip;
    }
    return RenameOutcome::Keep;
  }
  // When a destination was given, items of this type are not finished here but go on to the tests
  // below.
  if (appType == kAppType128 && !(options & kOptDestinationGiven)) {
    const std::string rest = fromSlash(name, 3);
    // "/a/b/c/d" becomes "/c/d". A name with fewer than three slashes gives "" and is left as it
    // is, so the header never gets an empty name.
    if (!rest.empty()) rename(header, rest, true);
    return RenameOutcome::Keep;
  }
  if (appType == kAppMySql) {
    KY_LOG(6, job, " h_filename = [%s]", name.c_str());
    bool browse = true;
    const std::size_t marker = name.find(kNoBrowse);
    if (marker != std::string::npos) {
      // Drops everything up to and including the marker: "x+NOBROWSE+/d/t" becomes "/d/t". The -1
      // leaves out the NUL that sizeof counts.
      name = name.substr(marker + sizeof kNoBrowse - 1);
      rename(header, name, true);
      KY_LOG(6, job, " h_filename = [%s]", name.c_str());
      browse = false;
    }
    // Called for every MySQL item, after the marker was removed; browse is false only when this
    // very item carried the marker. A non-zero answer ends the restore, and the item is skipped.
    if (fetchMySqlIndexOnce(browse) != 0) {
      KY_LOG(0, job, "FetchMySqlIndexMetadata failed.i Fatal error");
      terminateOnFatalError();
      return RenameOutcome::Skip;
    }
    return RenameOutcome::Keep;
  }
  if (appType == kAppSybase) {
    if (name.find(kSybaseDevices) != std::string::npos) {
      const std::size_t last = name.find_last_of("/\\");
      // A name that ends in a separator has no encoded last part and keeps its name.
      if (last != std::string::npos && last + 1 < name.size()) {
        // The last part holds a whole device path with '~' in place of '/': "~dev~rdsk~c0" becomes
        // "/dev/rdsk/c0". The directories before it are dropped.
        std::string decoded = name.substr(last + 1);
        for (char& ch : decoded) {
          if (ch == '~') ch = '/';
        }
        rename(header, decoded, true);
        KY_LOG(0, job, "decoded header file name [%s]", decoded.c_str());
      }
    }
    return RenameOutcome::Keep;
  }
  if (appType == kAppType22) {
    if (name.find(kSkipGuid22) != std::string::npos) {
      KY_LOG(2, job, "Skip restoring %s", name.c_str());
      return RenameOutcome::Skip;
    }
    return RenameOutcome::Keep;
  }
  // Without m_internal the option counts as 0, so neither Greenplum rule applies.
  const int greenplum = c ? c->getGreenplumRestoreOption() : 0;
  if (greenplum == 1) {
    KY_LOG(2, job, "Greenplum restore: Source FIFO Path [%s] ", name.c_str());
    return RenameOutcome::Keep;
  }
  if (greenplum == 2) {
    // Searches from the end, so the last "/db_dumps/" counts: "/x/db_dumps/20/f" becomes
    // "/db_dumps/20/f". A name without it is logged as an error but still restored under its own
    // name.
    const std::size_t at = name.rfind("/db_dumps/");
    if (at == std::string::npos) {
      KY_LOG_ERROR(job, "Greenplum restore: Source Path [%s] does not contain /db_dumps/",
                   name.c_str());
    } else {
      name = name.substr(at);
      rename(header, name, false);
      KY_LOG(6, job, " File Name is [%s] ", name.c_str());
    }
    return RenameOutcome::Keep;
  }
  // 0xF000 masks the file type bits of a Unix mode and 0x4000 is the directory type, so permission
  // bits do not matter here.
  const bool isDirectory = (header->h_mode & 0xF000) == 0x4000;
  if (c && c->IsCassandraRestore()) {
    KY_LOG(1, job, " Cassandra  Restore");
    if (isDirectory) {
      KY_LOG(3, job, " Directory ");
      // "/a/b/c/d/e" has five slashes and is skipped; from the sixth slash on, a directory is
      // renamed like a file.
      if (countSlashes(name) <= 5) {
        KY_LOG(0, job, " Skipping restore of this directory {%s]", name.c_str());
        return RenameOutcome::Skip;
      }
    }
    // "/a/b/N1/ks/t1/f.db" splits into "", "a", "b", "N1", "ks", "t1", "f.db". Index 3 gives the
    // node N1, and indexes 4 and 5 give the key "ks:t1".
    const std::vector<std::string> p = parts(name);
    const std::string node = partOf(p, 3);
    const std::string dataDir = lookup(c->GetCassandraDataDirs(), node);
    KY_LOG(0, job, "Node: %s, data dir: %s", node.c_str(), dataDir.c_str());
    const std::string key = partOf(p, 4) + ":" + partOf(p, 5);
    KY_LOG(1, job, "  Search param [%s]", key.c_str());
    const std::string meta = lookup(c->GetCassandraMeta(), key);
    KY_LOG(1, job, " File header [%s]", meta.c_str());
    // With data directory "/d" and meta text "ks/t1-9" the example ends as "/d/ks/t1-9/f.db".
    name = joinPath(joinPath(dataDir, meta), baseName(name));
    rename(header, name, false);
    KY_LOG(1, job, " Destination header [%s]", name.c_str());
    return RenameOutcome::Keep;
  }
  if (c && c->IsCassandraStagedRestore()) {
    KY_LOG(1, job, " Cassandra Staged Restore");
    // Unlike the plain Cassandra rule, this one skips directories at every depth.
    if (isDirectory) {
      KY_LOG(3, job, " Directory ");
      KY_LOG(0, job, " Skipping restore of this directory {%s]", name.c_str());
      return RenameOutcome::Skip;
    }
    const std::vector<std::string> p = parts(name);
    const std::string node = partOf(p, 3);
    const std::string staging = lookup(c->GetCassandraStagingLocs(), node);
    KY_LOG(0, job, "Node: %s, staging dir: %s", node.c_str(), staging.c_str());
    // Commit logs land side by side in one folder under the staging directory, keeping just their
    // base name. Other files keep their full path below it: "/s" and "/a/b/N1/ks/f" give
    // "/s/a/b/N1/ks/f".
    if (partOf(p, 4) == kCommitLog) {
      name = joinPath(joinPath(staging, kCommitLog), baseName(name));
    } else {
      name = joinPath(staging, name);
    }
    rename(header, name, false);
    KY_LOG(1, job, " Destination header [%s]", name.c_str());
    return RenameOutcome::Keep;
  }
  if (c && c->IsMongoDbRestore() && !snapArchive) {
    const std::string logDir = c->GetMongoDbLogRestore();
    // A set log directory overrides the level counting: each item then goes to "local" below it
    // under its base name.
    if (logDir.empty()) {
      KY_LOG(3, job, "MongoDb Restore");
      const std::size_t slashes = countSlashes(name);
      KY_LOG(
          6, job,
          isDirectory ? " Directory  SlashCount=%ld name=%s" : " File       SlashCount=%ld name=%s",
          static_cast<long>(slashes), name.c_str());
      if (slashes == 0) return RenameOutcome::Keep;
      // A single slash, as in "/n1", means only the first level, which has nothing left once that
      // level is removed.
      if (slashes == 1) {
        rename(header, "/", false);
        KY_LOG(0, job, " Skipping restore of this directory [/]");
        return RenameOutcome::Skip;
      }
      // Removes the first level: "/n1/data/f" becomes "/data/f".
      rename(header, fromSlash(name, 2), false);
    } else {
      const std::string converted = joinPath(joinPath(logDir, "local"), baseName(name));
      KY_LOG(5, job, "Mongo Log restore filepath converted from [%s] to [%s]", name.c_str(),
             converted.c_str());
      rename(header, converted, false);
    }
    return RenameOutcome::Keep;
  }
  if (c && c->IsSplunkRestore() && !snapArchive) {
    KY_LOG(3, job, "Splunk Restore");
    const std::size_t slashes = countSlashes(name);
    KY_LOG(
        6, job,
        isDirectory ? " Directory  SlashCount=%ld name=%s" : " File       SlashCount=%ld name=%s",
        static_cast<long>(slashes), name.c_str());
    // The MongoDB scheme one level deeper: two slashes are skipped, and from three on the first
    // two levels go, so "/a/b/etc/f" becomes "/etc/f".
    if (slashes < 2) return RenameOutcome::Keep;
    if (slashes == 2) {
      rename(header, "/", false);
      KY_LOG(0, job, "Skipping restore of this directory [/]");
      return RenameOutcome::Skip;
    }
    rename(header, fromSlash(name, 3), false);
    return RenameOutcome::Keep;
  }
  // The mode is compared whole, without a mask, so a directory with any permission bit set, such
  // as 0x41ED, is not taken for a fake item. The link count and the three equal times must match
  // as well.
  if (header->h_mode == 0x4000 && isUnixFileSystemAppType(appType) && header->h_nlink == 1 &&
      header->h_atime == header->h_mtime && header->h_atime == header->h_ctime) {
    KY_LOG(0, job, " Skipping restore of this directory [%s], Unix FAKE_ITEM and Mode 0x4000",
           name.c_str());
    return RenameOutcome::Skip;
  }
  return RenameOutcome::Keep;
}
