// The job-option message of the job's XML options ("xmlOptions" of the job file): a numbered-field
// record (CNMessageBase text form) of group 12, type 262, whose field 1 is the restore-options
// record (group 12, type 263). Field ids of the restore options are listed below; docs/params.md
// gives an example.
#ifndef KY_PLATFORM_APPSVC_TMMSGJOBOPTION_H
#define KY_PLATFORM_APPSVC_TMMSGJOBOPTION_H

#include "msgfw/CNMessageBase.h"

namespace TMMsg {

struct JobOption : CNMessageBase {
  JobOption() : CNMessageBase(12, 262) {}
  // Field id of the restore options (an object of RestoreOptions).
  static constexpr int kRestoreOptions = 1;
};

struct RestoreOptions : CNMessageBase {
  RestoreOptions() : CNMessageBase(12, 263) {}
  static constexpr int kDestAppType = 1;          // number: destination application type
  static constexpr int kCloudAppRestoreType = 2;  // number: cloud-application kind (3 Salesforce)
  static constexpr int kRestoreToVM = 3;          // number: non-zero asks for a restore to a VM
  static constexpr int kSpannerInstance = 4;      // number: the Spanner instance number
};

}  // namespace TMMsg

#endif  // KY_PLATFORM_APPSVC_TMMSGJOBOPTION_H
