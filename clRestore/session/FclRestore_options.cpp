// The reserved option string of the init data: the keyed options by which the controller switches
// a restore into its special modes. The companion reads the string once, while the init data is
// handled on the host thread (before any other session thread runs), and keeps what it finds as
// its modes; every thread reads them afterwards without a lock.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FclRestore.h"
#include "FclRestoreUNIX.h"
#include "foundation/CZuError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "log/LogWriter.h"
#include "msgfw/CNMessageBase.h"
#include "options/CExtendedOptions.h"
#include "options/KyNumberText.h"
#include "settings/KYPlatformInfo.h"

namespace {

// Win32-style code of the failed endpoint sync check.
constexpr int kErrSyncWithoutWebFolder = 1627;
// Group and type of the block-level mount information carried by "SnapMountXMLParams".
constexpr int kBlockLevelMountInfoGroup = 22;
constexpr int kBlockLevelMountInfoType = 228;

const std::string& equalsLine() {
  static const std::string line(104, '=');
  return line;
}

// Splits `text` at every occurrence of `separator` (an empty text gives one empty part).
std::vector<std::string> splitAt(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type found = text.find(separator, start);
    if (found == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

// Reads the options of one reserved string. A value that is present but is no number of the
// key's type reads as 0, as the option reader converts it; it is also logged as an error, so a
// mistyped option never passes unnoticed.
class ReservedOptions {
 public:
  ReservedOptions(const char* text, unsigned long long jobId) : m_options(text), m_jobId(jobId) {}

  const CExtendedOptions& reader() const { return m_options; }

  int asInt(const char* key) const {
    std::int32_t value = 0;
    const KyNumberError error = m_options.getOptionAsInt(key, value);
    if (error == KyNumberError::kNone) return value;
    reportBadNumber(key, error);
    return 0;
  }

  unsigned int asUInt(const char* key) const {
    std::uint32_t value = 0;
    const KyNumberError error = m_options.getOptionAsUInt(key, value);
    if (error == KyNumberError::kNone) return value;
    reportBadNumber(key, error);
    return 0;
  }

  // A flag is on only when its value is exactly 1.
  bool flag(const char* key) const { return asInt(key) == 1; }

  std::string text(const char* key) const { return m_options.getOption(key); }

  // A 64-bit id given as text: true with `out` set for a number; false (logged) otherwise.
  bool asInt64(const char* key, long long& out) const {
    std::int64_t value = 0;
    const KyNumberError error = m_options.getOptionAsInt64(key, value);
    if (error != KyNumberError::kNone) {
      reportBadNumber(key, error);
      return false;
    }
    out = value;
    return true;
  }

 private:
  void reportBadNumber(const char* key, KyNumberError error) const {
    if (error == KyNumberError::kEmpty) return;  // absent or empty: 0 without a word
    KY_LOG_ERROR(m_jobId,
                 "Reserved option %s has the value [%s], which is not a valid number (%s); it is "
                 "taken as 0",
                 key, m_options.getOption(key).c_str(), kyNumberErrorText(error));
  }

  CExtendedOptions m_options;  // the parsed string
  unsigned long long m_jobId;  // for the log lines
};

// "name:value" items separated by "##"; the text counts only when it holds more than one item.
void fillNameValueMap(const std::string& text, std::map<std::string, std::string>& map) {
  const std::vector<std::string> items = splitAt(text, "##");
  if (items.size() <= 1) return;
  for (const std::string& item : items) {
    const std::vector<std::string> parts = splitAt(item, ":");
    if (parts.size() <= 1) continue;
    map[parts[0]] = parts[1];
  }
}

// Keyspaces, each with its tables and their ids, mapped to the tables' directories.
void fillCassandraMeta(const std::string& text, std::map<std::string, std::string>& map,
                       unsigned long long jobId) {
  const std::vector<std::string> keyspaces = splitAt(text, "~KEYSPACE~");
  if (keyspaces.size() <= 1) return;
  for (std::size_t k = 1; k < keyspaces.size(); ++k) {
    const std::vector<std::string> halves = splitAt(keyspaces[k], "~BEGIN~");
    if (halves.size() != 2 || halves[1].empty()) continue;
    const std::string& keyspace = halves[0];
    KY_LOG(3, jobId, " keyspace [%s] ", keyspace.c_str());
    const std::vector<std::string> tables = splitAt(halves[1], "~TABLEMETA~");
    for (std::size_t t = 1; t < tables.size(); ++t) {
      const std::vector<std::string> table = splitAt(tables[t], "~TABLEID~");
      const std::string& name = table[0];
      KY_LOG(3, jobId, " Table [%s] ", name.c_str());
      std::string folder = keyspace;
      const bool hasId = table.size() > 1 && !table[1].empty();
      FXPath::Append(folder, hasId ? name + "-" + table[1] : name, 0);
      map[keyspace + ":" + name] = folder;
    }
  }
}

}  // namespace

CZuError FclRestoreUNIX::ParseInitDataReservedString(const char* text) {
  if (text == nullptr || *text == '\0') return CZuError::Success();
  const unsigned long long job = m_owner ? m_owner->logJobId() : 0;

  ReservedOptions options(text, job);
  KY_LOG(2, job, "Parsing InitData reserved string [%s]", text);
  for (const std::string& problem : options.reader().parseErrors()) {
    KY_LOG_ERROR(job, "Malformed reserved option skipped: %s", problem.c_str());
  }
  // Hadoop, endpoint sync, live block-level and multiplexed database restores exclude one
  // another: the first one recognised wins.
  bool exclusiveMode = false;

  const bool liveRestore = options.flag("fsLiveRestore");
  const bool blockLevelRestore = options.flag("fsBlockLevelRestore");
  m_vallowSyncRestore = options.flag("VallowDriveRestore");
  m_vallowWebFolderId = options.asInt("VallowWebFolderID");
  m_greenplumOption = options.asInt("GreenplumExtendedRestoreOption");
  m_vallowRestore = options.flag("VallowDriveDownload");
  if (m_vallowRestore) {
    KY_LOG(0, job, "========================= This is Vallow Restore =========================");
  }
  m_indexingV2 = options.flag("UseIndexingV2");
  if (m_indexingV2) KY_LOG(0, job, "Using Indexing V2");
  m_autoMountSourceShares = options.flag("OPT:automountshare");
  if (m_autoMountSourceShares) {
    KY_LOG(0, job, "This restore requires automatic mount of share for in-place restore");
  }
  m_keepSharesMounted = options.flag("OPT:donotunmountshares");
  if (m_keepSharesMounted) {
    KY_LOG(0, job, "Automatic mounted shares will not be unmounted, will be done by Controller");
  } else {
    KY_LOG(0, job, "Automatic mounted shares will be unmounted");
  }
  m_hadoopInstanceId = options.asUInt("HadoopInstance");
  m_hadoopRestUtilPort = options.asUInt("sHadoopRestUtilPort");
  if (m_greenplumOption != 0) {
    KY_LOG(0, job,
           "=============================== This is Greenplum Restore option [%s] "
           "=======================",
           m_greenplumOption == 1 ? "SEGMENT " : "JOBRESULTS");
  }

  m_distributedRestore = options.flag("DistributedRestore");
  if (m_distributedRestore) {
    m_timestampRestore = options.flag("TimestampRestoreEnabled");
    KY_LOG(0, job, "This is Distributed restore");
    m_distributedTimestampPhase = options.flag("DistributedRestoreTimestampPhase");
    m_multiNodeRestore = options.flag("DistributedMultiNodeRestore");
    m_vlrBackupCopyMultiStream = options.flag("DistributedVLRBackupCopyRestore");
    m_rawDeviceNameMapping = options.text("BackupCopyRawDeviceNameMapping");
    m_blockDeviceConfigFile = options.text("BlockDeviceConfigFile");
    if (m_vlrBackupCopyMultiStream) {
      KY_LOG(0, job, "This is Multi-Stream Volume level Restore from BackupCopy");
    }
    if (options.asInt("SolrIndexRestoreType") == 2) {
      m_solrCloudRestore = true;
      KY_LOG(0, job, "This is Solr cloud restore");
      long long clientId = 0;
      if (options.text("SolrCloudClientID").empty()) {
        KY_LOG(0, job, "Missing solr cloud client id");
      } else if (options.asInt64("SolrCloudClientID", clientId)) {
        // A client id is never negative: "-1" must not wrap to the largest id.
        if (clientId < 0) {
          KY_LOG_ERROR(job,
                       "Reserved option SolrCloudClientID has the negative value %lld; it is "
                       "ignored",
                       clientId);
        } else {
          m_solrCloudClientId = static_cast<unsigned long long>(clientId);
        }
      }
    }
    if (options.asInt("SolrIndexRestoreType") == 1) {
      m_solrDBRestore = true;
      KY_LOG(0, job, "This is single node Solr restore");
    }
  }

  m_extentItemRestore = options.flag("ExtentItemRestore");
  if (m_extentItemRestore) KY_LOG(0, job, "============ This is Extent based Restore ===========");
  m_contentIndexingRestore = options.flag("ContentIndexingRestore");
  if (m_contentIndexingRestore) {
    KY_LOG(0, job, "================ This is a content indexing restore ================");
  }
  m_hbaseRestore = options.flag("HBaseRestore");
  if (m_hbaseRestore) KY_LOG(0, job, "============ This is Apache HBase Restore ============");

  if (m_hadoopInstanceId != 0) {
    KY_LOG(0, job,
           "===========================  This is a Hadoop Restore (destination instance ID=%lu "
           "==================================",
           static_cast<unsigned long>(m_hadoopInstanceId));
    m_hadoopRestore = true;
    exclusiveMode = true;
    KY_LOG(0, job, "Holes will be restored as flat");
    bool replicate = false;
    if (KYPlatformInfo().getBoolean("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat",
                                    replicate)) {
      m_replicateHadoopExtents = replicate;
    }
    if (m_replicateHadoopExtents) {
      KY_LOG(0, job, "Hadoop largefile extents will be replicated after concat");
    }
  }

  m_cassandraRestore = options.flag("CassandraRestore");
  m_cassandraStagedRestore = options.flag("CassandraStagedRestore");
  m_splunkRestore = options.flag("SplunkRestore");
  m_mongoDbRestore = options.flag("MongoDbRestore");
  m_mongoDbLogRestore = options.text("MongoDbLogRestore");
  if (m_mongoDbRestore) KY_LOG(0, job, "MongoDb restores [%d]", 1);
  if (!m_mongoDbLogRestore.empty()) {
    KY_LOG(0, job, "MongoDb Log Restore Path: %s", m_mongoDbLogRestore.c_str());
  }
  if (m_splunkRestore) KY_LOG(0, job, "This is a Splunk restore");

  if (m_cassandraRestore) {
    KY_LOG(0, job, " Cassandra restores [%d]", 1);
    const std::string dataDirs = options.text("CassandraRestoreDataDirectory");
    KY_LOG(0, job, " Cassandra data directory [%s]", dataDirs.c_str());
    fillNameValueMap(dataDirs, m_cassandraDataDirs);
    fillCassandraMeta(options.text("CassandraMeta"), m_cassandraMeta, job);
  }
  if (m_cassandraStagedRestore) {
    KY_LOG(0, job, " Cassandra staged restores [%d]", 1);
    const std::string staging = options.text("CassandraStagedRestoreStagingLoc");
    KY_LOG(0, job, " Cassandra staging directory [%s]", staging.c_str());
    fillNameValueMap(staging, m_cassandraStagingLocs);
  }

  if (!exclusiveMode && m_vallowSyncRestore) {
    if (m_vallowWebFolderId == 0) {
      return FXErrorUtil::ErrorWin32(KY_CODE_LOCATION, kErrSyncWithoutWebFolder,
                                     "Vallow sync restore recived 0 as WebFolderID");
    }
    KY_LOG(0, job, "%s", equalsLine().c_str());
    KY_LOG(0, job,
           "===========================   This is a Vallow Sync Restore for WebFolder(%d) "
           "============================",
           m_vallowWebFolderId);
    KY_LOG(0, job, "%s", equalsLine().c_str());
    exclusiveMode = true;
  }

  if (!exclusiveMode && liveRestore && blockLevelRestore) {
    const std::string xml = options.text("SnapMountXMLParams");
    if (!xml.empty()) {
      // Only validated: the live block-level handling reads the parameters again itself.
      CNMessageBase mountInfo(kBlockLevelMountInfoGroup, kBlockLevelMountInfoType);
      if (mountInfo.unserialize(xml) != 0) {
        KY_LOG_ERROR(job,
                     "Failed to unserialize XML string [%s], though the options of Live Block "
                     "Level restores were set, restore may fail!!!",
                     xml.c_str());
      } else {
        m_fsBlockLevelLiveRestore = true;
        exclusiveMode = true;
      }
    }
  }

  if (!exclusiveMode && options.flag("DBRestoreFromMultiplexedBackup")) {
    KY_LOG(0, job, "%s", equalsLine().c_str());
    KY_LOG(0, job, "Restore of DB from multiplexed backup ");
    KY_LOG(0, job, "%s", equalsLine().c_str());
    setDBRestoreFromMultiplexedBackup(true);
    exclusiveMode = true;
  }

  m_pgSrcWalDir = options.text("pgSrcWalDir");
  if (!m_pgSrcWalDir.empty()) {
    KY_LOG(0, job, "Postgres Log restore : Source Wal directory = %s", m_pgSrcWalDir.c_str());
  }
  return CZuError::Success();
}

CZuError FclRestoreUNIX::ConnectVallowSyncProxyApiConnection(const std::string&) {
  return CZuError::Success();
}

CZuError FclRestoreUNIX::DisconnectVallowProxyApiConnection() { return CZuError::Success(); }
