// KYPI_FileSystemAgent is declared with the other platform classes.
#ifndef KY_PLATFORM_SETTINGS_KYPI_FILESYSTEMAGENT_H
#define KY_PLATFORM_SETTINGS_KYPI_FILESYSTEMAGENT_H
#include "settings/KYPI_PlatformBase.h"
#endif
