// KYPI_Helvane is declared with the other platform classes.
#ifndef KY_PLATFORM_SETTINGS_KYPI_HELVANE_H
#define KY_PLATFORM_SETTINGS_KYPI_HELVANE_H
#include "settings/KYPI_PlatformBase.h"
#endif
