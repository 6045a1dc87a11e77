// KYPI_Vantor is declared with the other platform classes.
#ifndef KY_PLATFORM_SETTINGS_KYPI_VANTOR_H
#define KY_PLATFORM_SETTINGS_KYPI_VANTOR_H
#include "settings/KYPI_PlatformBase.h"
#endif
