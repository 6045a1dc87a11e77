// Result codes shared by the application-service stand-ins.
#ifndef KY_PLATFORM_APPSVC_KYAPPSERVICES_H
#define KY_PLATFORM_APPSVC_KYAPPSERVICES_H

// The service (Solr, Spanner, share mounts) is not installed on this machine. As a CZuError code
// it is negated.
constexpr int KY_APPSVC_NOT_AVAILABLE = 1627;

#endif  // KY_PLATFORM_APPSVC_KYAPPSERVICES_H
