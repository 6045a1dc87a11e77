/*
 * Answers Solr requests on a machine without the service. Both factories log the client id and
 * return an empty pointer, while the other methods return a KY_APPSVC_NOT_AVAILABLE error that
 * names what was asked for. Nothing is contacted, read or stored, so the calls need no order.
 */
#include "appsvc/CSolrIndexApi.h"

#include "appsvc/KyAppServices.h"
#include "log/LogWriter.h"

// The result is always null, so a caller has to test it before use. The unnamed arguments have no
// effect.
boost::shared_ptr<CSolrCloudApi> CSolrCloudApi::create(unsigned long long clientId,
                                                       const std::string&, KYJobCtrlClient*, bool) {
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

namespace {
// `where` comes from the caller so that the error carries the location of the method that was
// asked, not of this shared helper.
CZuError notAvailable(const FXCodeLocation& where, const std::string& placeholder) {
  return CZuError(-KY_APPSVC_NOT_AVAILABLE, where,
                  "Solr service is not available to resolve [" + placeholder + "]");
}
}  // namespace

// The output string and flag are left untouched, so callers must check the error before reading
// them.
CZuError CSolrCloudApi::GetInPlaceRestorePath(const std::string& placeholder, std::string&, bool&) {
  return notAvailable(KY_CODE_LOCATION, placeholder);
}

CZuError CSolrCloudApi::GetOutOfPlaceRestorePath(const std::string& placeholder, const std::string&,
                                                 std::string&, bool&) {
  return notAvailable(KY_CODE_LOCATION, placeholder);
}

CZuError CSolrIndexApi::GetInPlaceRestorePath(const std::string& placeholder, std::string&, bool&) {
  return notAvailable(KY_CODE_LOCATION, placeholder);
}

CZuError CSolrIndexApi::GetOutOfPlaceRestorePath(const std::string& placeholder, const std::string&,
                                                 std::string&, bool&) {
  return notAvailable(KY_CODE_LOCATION, placeholder);
}

// The path only goes into the message; the file is not opened.
CZuError CSolrIndexApi::UpdateMetadataFromFile(const std::string& path, bool) {
  return CZuError(-KY_APPSVC_NOT_AVAILABLE, KY_CODE_LOCATION,
                  "Solr service is not available to take the metadata of [" + path + "]");
}
