// KYPI_Base is declared with the other platform classes.
#ifndef KY_PLATFORM_SETTINGS_KYPI_BASE_H
#define KY_PLATFORM_SETTINGS_KYPI_BASE_H
#include "settings/KYPI_PlatformBase.h"
#endif
