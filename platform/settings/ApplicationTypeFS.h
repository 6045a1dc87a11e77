// The file-system application of a client in the suite's catalogue.
//
// Read from the client's catalogue section (docs/settings.md): "sCelerraCIFSPath", the CIFS path
// of a Celerra NAS client's file-system application. Any thread.
#ifndef KY_PLATFORM_SETTINGS_APPLICATIONTYPEFS_H
#define KY_PLATFORM_SETTINGS_APPLICATIONTYPEFS_H

#include <string>

class ApplicationTypeFS {
 public:
  // The application of type `appType` of the client with id `clientId`.
  ApplicationTypeFS(unsigned long clientId, unsigned long appType)
      : m_clientId(clientId), m_appType(appType) {}

  unsigned long getAppType() const { return m_appType; }
  // The Celerra CIFS path: 0 with `out` set (empty when the client has none), or
  // KYCLIENT_ERR_NO_CLIENT for a client the catalogue does not hold (out untouched).
  int getCeleraCIFSpath(std::string& out) const;

 private:
  unsigned long m_clientId;  // the client
  unsigned long m_appType;   // the application type (33: file system)
};

#endif  // KY_PLATFORM_SETTINGS_APPLICATIONTYPEFS_H
