/*
 * Config.h --
 *
 *    The process-wide configuration store: seven dictionaries searched in
 *    order, typed getters and setters whose key is a printf-style format,
 *    the user's preference file, machine configuration files and path
 *    expansion.  Strings and addresses handed out stay owned by the store.
 */
#ifndef LIB_CONFIG_CONFIG_H
#define LIB_CONFIG_CONFIG_H

#include <cstdarg>
#include "lib/msg/Common.h"
#include "lib/config/Dict.h"

enum ConfigLevel : int32_t {
   CONFIG_GLOBAL = 0,      // library directory's "settings"; cannot be set
   CONFIG_COMMANDLINE = 1, // "-s name=value"
   CONFIG_CONFIG = 2,      // the machine's configuration file
   CONFIG_USERDEFS = 3,    // "~/.ostrel/config"
   CONFIG_USERPREFS = 4,   // "~/.ostrel/preferences"
   CONFIG_HOSTDEFS = 5,    // "/etc/ostrel/config"
   CONFIG_SITEDEFS = 6,    // library directory's "config"
   CONFIG_NUM_LEVELS = 7,
};

/*
 * Body of the reverse call by which an I/O slave asks the main process to
 * get or set a key; host byte order, packed.  The value follows the
 * header: 8 bytes for types 2-5, the string with its NUL for types 0 and 1
 * (absent when noValue is set).
 */
#pragma pack(push, 1)
struct ConfigRequest {
   uint32_t type;
   uint8_t preference;
   uint8_t noValue;
   char key[128];
};
#pragma pack(pop)
static_assert(sizeof(ConfigRequest) == 134, "ConfigRequest header is 134 bytes");
enum { CONFIG_REQUEST_KEY_MAX = 127, CONFIG_REQUEST_STRING_MAX = 8191, CONFIG_ANSWER_MAX = 1024 };

void *Config_Get(const void *defaultValue, DictParamType type, bool preference, const char *keyFmt,
                 ...) PRINTF_LIKE(4, 5);
void *Config_VGet(const void *defaultValue, DictParamType type, bool preference, const char *keyFmt,
                  va_list args) PRINTF_LIKE(4, 0);
void Config_Set(const void *value, DictParamType type, bool preference, const char *keyFmt, ...)
   PRINTF_LIKE(4, 5);
void Config_VSet(const void *value, DictParamType type, bool preference, const char *keyFmt,
                 va_list args) PRINTF_LIKE(4, 0);

char *Config_GetString(const char *def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
/* The value from every level but the machine's configuration file (the
 * store keeps it; not to be freed). */
char *Config_GetUserString(const char *def, const char *key);
bool Config_GetBool(bool def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
bool *Config_GetBoolPtr(bool def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
int32_t Config_GetLong(int32_t def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
int32_t *Config_GetLongPtr(int32_t def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
double Config_GetDouble(double def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
int32_t Config_GetTriState(int32_t def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);

char *Config_GetPrefString(const char *def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
bool Config_GetPrefBool(bool def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
bool *Config_GetPrefBoolPtr(bool def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
int32_t Config_GetPrefLong(int32_t def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
int32_t *Config_GetPrefLongPtr(int32_t def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);

void Config_SetString(const char *value, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
void Config_SetBool(bool value, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
void Config_SetLong(int32_t value, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
void Config_SetPrefString(const char *value, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
void Config_SetPrefBool(bool value, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
void Config_SetPrefLong(int32_t value, const char *keyFmt, ...) PRINTF_LIKE(2, 3);

/* Adds "name=value" to the command-line level; an existing name is an error. */
void Config_SetFromString(const char *text);
bool Config_Load(const char *path);
bool Config_Save(const char *path);
bool Config_SavePrefs(void);
bool Config_ReloadPrefs(void);
void Config_ShowAllHints(void);

/* New expanded copies ("~", "~user", "$VAR"), or null with a pending message. */
char *Config_ExpandPath(const char *path);
char *Config_GetPathName(const char *def, const char *keyFmt, ...) PRINTF_LIKE(2, 3);

void Config_MarkModified(const char *keyFmt, ...) PRINTF_LIKE(1, 2);
bool Config_NotSet(const char *keyFmt, ...) PRINTF_LIKE(1, 2);
int Config_CompareVersion(const char *a, const char *b);
void Config_Dump(void);
void Config_Checkpoint(void *cpt);
void Config_Exit(void);

/* Replaces the host defaults file "/etc/ostrel/config" (tests); null restores it. */
void Config_SetHostDefaultsFile(const char *path);

/* The dictionary of a level, loading the store first (for tests and dumps). */
Dictionary *Config_GetLevel(ConfigLevel level);

/*
 * Main-process side of a slave's reverse call: runs the get or set that
 * body describes and writes the answer; returns the answer's length or -1
 * for a malformed body.
 */
int Config_ServeRequest(bool isSet, const void *body, uint32_t length, void *answer,
                        uint32_t answerMax);

#endif
