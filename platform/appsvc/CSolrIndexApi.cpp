#include "appsvc/CSolrIndexApi.h"

#include "appsvc/KyAppServices.h"
#include "log/LogWriter.h"

boost::shared_ptr<CSolrCloudApi> CSolrCloudApi::create(unsigned long long clientId,
                                                       const std::string&, KYJobCtrlClient*,
                                                       bool) {
  KY_LOG(1, 0, "Solr cloud service is not available on this machine (client id %llu)", clientId);
  return boost::shared_ptr<CSolrCloudApi>();
}

CZuError CSolrCloudApi::PopulateCollectionsInfo(const std::string& directory) {
  return CZuError(-KY_APPSVC_NOT_AVAILABLE, KY_CODE_LOCATION,
                  "Solr collections information is not available in " + directory);
}

boost::shared_ptr<CSolrIndexApi> CSolrIndexApi::create(unsigned long long clientId,
                                                       const std::string&, const std::string&,
                                                       KYJobCtrlClient*, bool) {
  KY_LOG(1, 0, "Solr service is not available on this machine (client id %llu)", clientId);
  return boost::shared_ptr<CSolrIndexApi>();
}
