// The placeholder paths under which Solr index files are backed up.
//
// A placeholder path here is "/%SOLR%/<kind>/<rest>" or "/%SOLR%/<kind>s/<rest>": <kind> is the
// file kind as a decimal number (3 an index metadata file, 4 a cloud configuration file; other
// kinds are plain index files), a trailing "s" marks an item that is not to be restored, and
// <rest> names the file. Any other text is not a placeholder path. Any thread.
#ifndef KY_PLATFORM_APPSVC_RESTOREFILEDETAIL_H
#define KY_PLATFORM_APPSVC_RESTOREFILEDETAIL_H

#include <string>

#include "foundation/CZuError.h"

// The detail of a single-node Solr index file.
class RestoreFileDetail {
 public:
  // Success with the kind (and `skip`) set from `path`; an error for a text that is not a
  // placeholder path (kind and `skip` untouched).
  CZuError ParseDummyFilePath(const std::string& path, bool& skip);
  int GetFileKind() const { return m_kind; }
  const std::string& GetRest() const { return m_rest; }

 private:
  int m_kind = 0;      // file kind
  std::string m_rest;  // the file's name after the kind
};

// The detail of a Solr cloud file; the same placeholder form.
class RestoreCloudFileDetail : public RestoreFileDetail {};

#endif  // KY_PLATFORM_APPSVC_RESTOREFILEDETAIL_H
