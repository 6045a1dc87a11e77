/*
 * Answers the positive code, not negated as in a CZuError.
 */
#include "appsvc/GoogleCloudSpannerInstance.h"

#include "appsvc/KyAppServices.h"

int GoogleCloudSpannerInstance::getCloudStagingPath(std::string&) const {
  return KY_APPSVC_NOT_AVAILABLE;
}
