// A Spanner instance of the job's restore options. No Spanner service is installed here: the
// staging path is "not available". Any thread.
#ifndef KY_PLATFORM_APPSVC_GOOGLECLOUDSPANNERINSTANCE_H
#define KY_PLATFORM_APPSVC_GOOGLECLOUDSPANNERINSTANCE_H

#include <string>

class GoogleCloudSpannerInstance {
 public:
  explicit GoogleCloudSpannerInstance(unsigned long long instanceNumber)
      : m_instance(instanceNumber) {}
  unsigned long long getInstanceNumber() const { return m_instance; }
  // 0 with `path` set to the instance's cloud staging path; KY_APPSVC_NOT_AVAILABLE (path
  // untouched) when the service is not installed (always, here).
  int getCloudStagingPath(std::string& path) const;

 private:
  unsigned long long m_instance;  // the instance number
};

#endif  // KY_PLATFORM_APPSVC_GOOGLECLOUDSPANNERINSTANCE_H
