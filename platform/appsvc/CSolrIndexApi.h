// Solr index restores: the index database interface and its two implementations.
//
// No Solr service is installed on this machine: the makers answer an empty pointer ("not
// available"), which the session reports as a failed Solr set-up. Any thread.
#ifndef KY_PLATFORM_APPSVC_CSOLRINDEXAPI_H
#define KY_PLATFORM_APPSVC_CSOLRINDEXAPI_H

#include <boost/shared_ptr.hpp>
#include <string>

#include "foundation/CZuError.h"

class KYJobCtrlClient;

// The index database of a Solr restore, held by the session's companion.
class IDBBackup {
 public:
  virtual ~IDBBackup() = default;
  // The kind of index ("SolrCloud", "SolrIndex").
  virtual std::string kind() const = 0;
  // The real path of an item stored under the placeholder path `placeholder`, for a restore to
  // the index's own place. Success with `path` set, and `skip` set when the item is not to be
  // restored; an error otherwise.
  virtual CZuError GetInPlaceRestorePath(const std::string& placeholder, std::string& path,
                                         bool& skip) = 0;
  // The same for a restore below `destination`: `path` lies under it.
  virtual CZuError GetOutOfPlaceRestorePath(const std::string& placeholder,
                                            const std::string& destination, std::string& path,
                                            bool& skip) = 0;
};

class CSolrCloudApi : public IDBBackup {
 public:
  // Empty when the Solr cloud service is not available (always, here). Never throws.
  static boost::shared_ptr<CSolrCloudApi> create(unsigned long long clientId,
                                                 const std::string& text,
                                                 KYJobCtrlClient* jobCtrlClient, bool flag);
  std::string kind() const override { return "SolrCloud"; }
  // Not available here: the error of a missing service.
  CZuError GetInPlaceRestorePath(const std::string& placeholder, std::string& path,
                                 bool& skip) override;
  CZuError GetOutOfPlaceRestorePath(const std::string& placeholder, const std::string& destination,
                                    std::string& path, bool& skip) override;
  void SetNodeHostName(const std::string& name) { m_nodeHostName = name; }
  const std::string& GetNodeHostName() const { return m_nodeHostName; }
  // Reads the collections information of the job from `directory`.
  CZuError PopulateCollectionsInfo(const std::string& directory);

 private:
  CSolrCloudApi() = default;
  std::string m_nodeHostName;  // node host name given by the session
};

class CSolrIndexApi : public IDBBackup {
 public:
  ~CSolrIndexApi() override = default;
  // Empty when the Solr service is not available (always, here). Never throws.
  static boost::shared_ptr<CSolrIndexApi> create(unsigned long long clientId,
                                                 const std::string& first,
                                                 const std::string& second,
                                                 KYJobCtrlClient* jobCtrlClient, bool flag);
  std::string kind() const override { return "SolrIndex"; }
  // Not available here: the error of a missing service.
  CZuError GetInPlaceRestorePath(const std::string& placeholder, std::string& path,
                                 bool& skip) override;
  CZuError GetOutOfPlaceRestorePath(const std::string& placeholder, const std::string& destination,
                                    std::string& path, bool& skip) override;
  // Takes the index metadata from the restored file `path` (`inPlace`: restored to the index's
  // own place). Not available here.
  virtual CZuError UpdateMetadataFromFile(const std::string& path, bool inPlace);

 protected:
  CSolrIndexApi() = default;
};

#endif  // KY_PLATFORM_APPSVC_CSOLRINDEXAPI_H
