/*
 * ConfigInt.h --
 *
 *    Internals shared by the configuration store's units.
 */
#ifndef LIB_CONFIG_CONFIGINT_H
#define LIB_CONFIG_CONFIGINT_H

#include "lib/config/Config.h"

#define CONFIG_TAG "F(568)"

/* The level's dictionary, created empty when missing. */
Dictionary *ConfigLevelDict(ConfigLevel level);
/* The level's slot, as it is (null until loaded). */
Dictionary **ConfigLevelSlot(ConfigLevel level);
/* Loads the levels once per process. */
void ConfigLoadDefaults(void);
/* Reads or merges the preference file; TRUE when it was read. */
bool ConfigLoadPrefs(void);
/* Forgets the preference file's times (with Config_Exit). */
void ConfigResetPrefsState(void);

#endif
