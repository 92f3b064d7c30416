/*
 * Config.cpp --
 *
 *    The seven configuration levels, typed getters and setters, machine
 *    configuration files, dumps, and the requests of I/O slave processes.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "lib/config/ConfigInt.h"
#include "lib/config/DictInt.h"
#include "lib/msg/Log.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"

namespace {

const char kDefaultHostDefaults[] = "/etc/ostrel/config";

// The store shared by the whole process. A null slot means that the level has not been created;
// ConfigLevelDict fills it with an empty dictionary on demand. The look-ups test the host defaults
// slot to decide whether ConfigLoadDefaults must run.
struct ConfigState {
   Dictionary *levels[CONFIG_NUM_LEVELS];
   bool loaded;
   char *hostDefaultsFile; // replaced by tests
};

ConfigState gConfig;

// Indexed by ConfigLevel, so the entries must keep the order of the enumeration. ConfigLookup
// searches in that order too: a global setting beats the command line, which beats the machine
// configuration.
const char *const kLevelTitle[CONFIG_NUM_LEVELS] = {
   "DICT --- GLOBAL SETTINGS\n", "DICT --- COMMAND LINE\n",     "DICT --- CONFIGURATION\n",
   "DICT --- USER DEFAULTS\n",   "DICT --- USER PREFERENCES\n", "DICT --- HOST DEFAULTS\n",
   "DICT --- SITE DEFAULTS\n",
};

// Size of a value in its native form. DICT_ANY and DICT_STRING fall to the default, as their value
// is a char pointer.
size_t
ConfigValueSize(DictParamType type)
{
   switch (type) {
   case DICT_BOOL:
      return sizeof(bool);
   case DICT_DOUBLE:
      return sizeof(double);
   case DICT_LONG:
   case DICT_TRISTATE:
      return sizeof(int32_t);
   default:
      return sizeof(char *);
   }
}

/* A version is one to five decimal numbers joined by dots, nothing else. */
bool
ConfigIsVersion(const char *text)
{
   if (text == nullptr || *text == '\0') {
      return false;
   }
   int numbers = 0;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      // Here p is at the first digit of a number. The inner loop takes it to the last digit and
      // the block below onto a dot. For "10.2" it passes 1, 0 and the dot, and the outer step
      // lands on 2, giving two numbers. In "1..2" the outer step lands on the second dot, which
      // the digit test rejects.
      numbers++;
      while (p[1] >= '0' && p[1] <= '9') {
         p++;
      }
      if (p[1] == '.') {
         p++;
         // Without this test "2." would end the loop and pass as a version.
         if (p[1] == '\0') {
            return false;
         }
      }
   }
   return numbers <= 5;
}

/* Reads a defaults file into a new level; a missing file gives an empty one. */
Dictionary *
ConfigReadLevel(const char *path)
{
   Dictionary *dict = Dictionary_Create();
   if (path == nullptr) {
      return dict;
   }
   char *expanded = Config_ExpandPath(path);
   // A path that cannot be expanded is treated like a missing file: its messages are dropped and
   // the level stays empty.
   if (expanded == nullptr) {
      Msg_Reset();
      return dict;
   }
   if (File_Exists(expanded)) {
      Dictionary_Load(dict, expanded, DICT_ORIGIN_FILE);
   }
   free(expanded);
   return dict;
}

// Requires both hooks to be installed, so ConfigForward can call configReverseCall without testing
// it again.
bool
ConfigInSlave()
{
   const LibHooks *hooks = LibHooks_Get();
   return hooks->inAIOSlave && hooks->configReverseCall && hooks->inAIOSlave();
}

/*
 * Builds the reverse-call body for key and value (a pointer to a value of
 * the type).  FALSE when it does not fit the request, which is then
 * answered from this process's own copy of the store.
 */
bool
ConfigBuildRequest(const char *key, DictParamType type, bool preference, const void *value,
                   char *body, uint32_t *length)
{
   if (strlen(key) > CONFIG_REQUEST_KEY_MAX) {
      Warning("Config(%s) has too long a key\n", key);
      return false;
   }
   ConfigRequest req;
   // Zeroed so that the bytes after the key and the padding do not carry stack contents to the
   // other process.
   memset(&req, 0, sizeof req);
   req.type = (uint32_t)type;
   req.preference = preference ? 1 : 0;
   strcpy(req.key, key);
   uint32_t len = sizeof req;
   if (type == DICT_ANY || type == DICT_STRING) {
      const char *s = value ? *static_cast<char *const *>(value) : nullptr;
      if (s == nullptr) {
         // Keeps a null string apart from an empty one, which travels as a single zero byte.
         req.noValue = 1;
      } else {
         // The count includes the terminating zero, which Config_ServeRequest looks for in the
         // data.
         size_t n = strlen(s) + 1;
         // The main process reads reverse-call bodies of at most 2048 bytes.
         if (n > CONFIG_REQUEST_STRING_MAX + 1 || sizeof req + n > 2048) {
            Warning("Config(%s) has too long a default\n", key);
            return false;
         }
         memcpy(body + sizeof req, s, n);
         len += (uint32_t)n;
      }
   } else {
      // Scalars travel in a fixed field of eight bytes, cleared first: a one-byte bool leaves
      // seven zero bytes, a double fills the field. Config_ServeRequest copies the eight bytes
      // into a DictValue.
      memset(body + sizeof req, 0, 8);
      if (value) {
         memcpy(body + sizeof req, value, ConfigValueSize(type));
      }
      len += 8;
   }
   // The header is copied last because noValue may have been set on the way.
   memcpy(body, &req, sizeof req);
   *length = len;
   return true;
}

/* Asks the main process; for a get the answer is stored in the written level. */
void
ConfigForward(bool isSet, const char *key, DictParamType type, bool preference, const void *value)
{
   char body[2048];
   uint32_t length;
   if (!ConfigBuildRequest(key, type, preference, value, body, &length)) {
      return;
   }
   char answer[CONFIG_ANSWER_MAX];
   int n = LibHooks_Get()->configReverseCall(isSet, body, length, answer, sizeof answer);
   // A set needs no answer, since Config_VSet goes on to store the value locally as well. A
   // negative count is a failed request, and the get then falls back on the local copy.
   if (isSet || n < 0) {
      return;
   }
   Dictionary *level = ConfigLevelDict(preference ? CONFIG_USERPREFS : CONFIG_CONFIG);
   if (type == DICT_ANY || type == DICT_STRING) {
      char *s = nullptr;
      // Zero bytes stand for a null string, while an empty string comes back as one byte. Forcing
      // the last byte to zero makes s end inside the answer.
      if (n > 0) {
         answer[n - 1] = '\0';
         s = answer;
      }
      if (DictHasLineBreak(s)) {
         // Only a built-in default holds a line break (stored values never
         // do).  It is kept in memory as a default, which is never written
         // back, instead of being set, which would be refused.
         if (!Dictionary_IsDefined(level, "%s", key)) {
            Dictionary_Get(level, &s, type, "%s", key);
         }
      } else {
         Dictionary_Set(level, &s, type, "%s", key);
      }
   } else if (n >= 8) {
      // The eight bytes of a scalar answer are stored as they are; a shorter answer is ignored.
      Dictionary_Set(level, answer, type, "%s", key);
   }
}

// Returns the address of the value in the first level that defines the key. If none does, the get
// goes with its default to the level a set would write, the preferences or the machine
// configuration.
void *
ConfigLookup(const void *defaultValue, DictParamType type, bool preference, const char *key)
{
   if (gConfig.levels[CONFIG_HOSTDEFS] == nullptr) {
      ConfigLoadDefaults();
   }
   for (int i = 0; i < CONFIG_NUM_LEVELS; i++) {
      Dictionary *d = gConfig.levels[i];
      if (d && Dictionary_IsDefined(d, "%s", key)) {
         return Dictionary_Get(d, defaultValue, type, "%s", key);
      }
   }
   Dictionary *level = ConfigLevelDict(preference ? CONFIG_USERPREFS : CONFIG_CONFIG);
   return Dictionary_Get(level, defaultValue, type, "%s", key);
}

} // namespace

// Hands out the slot itself, so a caller can see a null level or replace it, where ConfigLevelDict
// would create one. The level must be a valid index.
Dictionary **
ConfigLevelSlot(ConfigLevel level)
{
   return &gConfig.levels[level];
}

Dictionary *
ConfigLevelDict(ConfigLevel level)
{
   if (gConfig.levels[level] == nullptr) {
      gConfig.levels[level] = Dictionary_Create();
   }
   return gConfig.levels[level];
}

// Fills the empty slots and leaves the others alone, so levels set up before the first look-up are
// kept. The host defaults come first: a look-up made during the rest of the load finds that slot
// filled and does not start the load again.
void
ConfigLoadDefaults(void)
{
   gConfig.loaded = TRUE;
   ConfigLevelDict(CONFIG_CONFIG);
   if (gConfig.levels[CONFIG_HOSTDEFS] == nullptr) {
      gConfig.levels[CONFIG_HOSTDEFS] = ConfigReadLevel(
         gConfig.hostDefaultsFile ? gConfig.hostDefaultsFile : kDefaultHostDefaults);
   }
   if (gConfig.levels[CONFIG_SITEDEFS] == nullptr || gConfig.levels[CONFIG_GLOBAL] == nullptr) {
      // One directory locates two levels: for /usr/local/lib/ostrel the site defaults are its file
      // config and the global settings its file settings. With a null libdir the levels are
      // created empty.
      char *libdir = Config_GetPathName("/usr/local/lib/ostrel", "libdir");
      char path[4096];
      if (gConfig.levels[CONFIG_SITEDEFS] == nullptr) {
         snprintf(path, sizeof path, "%s/config", libdir ? libdir : "");
         gConfig.levels[CONFIG_SITEDEFS] = ConfigReadLevel(libdir ? path : nullptr);
      }
      if (gConfig.levels[CONFIG_GLOBAL] == nullptr) {
         snprintf(path, sizeof path, "%s/settings", libdir ? libdir : "");
         gConfig.levels[CONFIG_GLOBAL] = ConfigReadLevel(libdir ? path : nullptr);
      }
      free(libdir);
   }
   // Unreadable preferences do not stop the load: the failure is logged, its messages are dropped
   // and the remaining levels follow.
   if (gConfig.levels[CONFIG_USERPREFS] == nullptr && !ConfigLoadPrefs()) {
      Warning("Error loading preferences\n");
      Msg_Reset();
   }
   if (gConfig.levels[CONFIG_USERDEFS] == nullptr) {
      gConfig.levels[CONFIG_USERDEFS] = ConfigReadLevel("~/.ostrel/config");
   }
   ConfigLevelDict(CONFIG_COMMANDLINE);
}

// A slave first asks the main process, which puts the answer in the local store, and then searches
// that store like another process. A failed request therefore still yields a value from the
// slave's own levels.
void *
Config_VGet(const void *defaultValue, DictParamType type, bool preference, const char *keyFmt,
            va_list args)
{
   char key[DICT_KEY_MAX + 1];
   // vsnprintf cuts a key longer than DICT_KEY_MAX, and a formatting error gives an empty key.
   if (vsnprintf(key, sizeof key, keyFmt, args) < 0) {
      key[0] = '\0';
   }
   if (ConfigInSlave()) {
      ConfigForward(FALSE, key, type, preference, defaultValue);
   }
   return ConfigLookup(defaultValue, type, preference, key);
}

void *
Config_Get(const void *defaultValue, DictParamType type, bool preference, const char *keyFmt, ...)
{
   va_list args;
   va_start(args, keyFmt);
   void *r = Config_VGet(defaultValue, type, preference, keyFmt, args);
   va_end(args);
   return r;
}

// Changes the store in memory; writing to disk is left to the callers. A slave forwards the value
// and then sets its own copy too, so its later look-ups agree.
void
Config_VSet(const void *value, DictParamType type, bool preference, const char *keyFmt,
            va_list args)
{
   char key[DICT_KEY_MAX + 1];
   if (vsnprintf(key, sizeof key, keyFmt, args) < 0) {
      key[0] = '\0';
   }
   if (ConfigInSlave()) {
      ConfigForward(TRUE, key, type, preference, value);
   }
   ConfigLevelDict(CONFIG_CONFIG);
   // The test below needs the global level, which the load creates, empty if its file is missing.
   // A key defined there is refused with a message and keeps its value.
   if (gConfig.levels[CONFIG_HOSTDEFS] == nullptr) {
      ConfigLoadDefaults();
   }
   if (Dictionary_IsDefined(gConfig.levels[CONFIG_GLOBAL], "%s", key)) {
      Msg_Post(MSG_ERROR, "msg.config.badset", "The value of %s may not be redefined.\n", key);
      return;
   }
   Dictionary_Set(ConfigLevelDict(preference ? CONFIG_USERPREFS : CONFIG_CONFIG), value, type, "%s",
                  key);
}

void
Config_Set(const void *value, DictParamType type, bool preference, const char *keyFmt, ...)
{
   va_list args;
   va_start(args, keyFmt);
   Config_VSet(value, type, preference, keyFmt, args);
   va_end(args);
}

namespace {

// Common path of the typed getters. T must fit type, because the address from the store is cast
// without a check: char * for DICT_STRING, int32_t for DICT_LONG and DICT_TRISTATE. Preferences
// are reloaded before the look-up.
template <typename T>
T *
ConfigTypedGet(T def, DictParamType type, bool preference, const char *keyFmt, va_list args)
{
   if (preference) {
      Config_ReloadPrefs();
   }
   return static_cast<T *>(Config_VGet(&def, type, preference, keyFmt, args));
}

/* A value address that stays valid when the store cannot give one. */
template <typename T>
T *
ConfigFallback(T def)
{
   // A ring of 64 slots for each T. The 65th fallback overwrites the first, so a caller must not
   // hold such a pointer for long.
   static T slots[64];
   static unsigned next;
   T *slot = &slots[next++ % 64];
   *slot = def;
   return slot;
}

} // namespace

// Declares args and result in the enclosing function, so it can stand once in a function and needs
// a last named parameter called keyFmt. The call runs between va_start and va_end; result is used
// after both.
#define CONFIG_VA(call)                                                                            \
   va_list args;                                                                                   \
   va_start(args, keyFmt);                                                                         \
   auto result = call;                                                                             \
   va_end(args)

char *
Config_GetString(const char *def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<char *>(const_cast<char *>(def), DICT_STRING, FALSE, keyFmt, args));
   return result ? *result : const_cast<char *>(def);
}

/* Only the user's and the host's levels: a machine's own file cannot
 * name a program the user interface starts. */
char *
Config_GetUserString(const char *def, const char *key)
{
   Config_ReloadPrefs();
   if (gConfig.levels[CONFIG_HOSTDEFS] == nullptr) {
      ConfigLoadDefaults();
   }
   for (int i = 0; i < CONFIG_NUM_LEVELS; i++) {
      Dictionary *d = gConfig.levels[i];
      // The first level in search order that defines the key decides, with the machine
      // configuration passed over.
      if (i != CONFIG_CONFIG && d && Dictionary_IsDefined(d, "%s", key)) {
         char **value = static_cast<char **>(Dictionary_Get(d, &def, DICT_STRING, "%s", key));
         return value != nullptr ? *value : const_cast<char *>(def);
      }
   }
   return const_cast<char *>(def);
}

bool
Config_GetBool(bool def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<bool>(def, DICT_BOOL, FALSE, keyFmt, args));
   return result ? *result : def;
}

// Gives an address instead of a copy, non-null even if the look-up finds none. In that case it
// points to a fallback slot holding def, which later fallbacks reuse.
bool *
Config_GetBoolPtr(bool def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<bool>(def, DICT_BOOL, FALSE, keyFmt, args));
   return result ? result : ConfigFallback<bool>(def);
}

int32_t
Config_GetLong(int32_t def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<int32_t>(def, DICT_LONG, FALSE, keyFmt, args));
   return result ? *result : def;
}

int32_t *
Config_GetLongPtr(int32_t def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<int32_t>(def, DICT_LONG, FALSE, keyFmt, args));
   return result ? result : ConfigFallback<int32_t>(def);
}

double
Config_GetDouble(double def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<double>(def, DICT_DOUBLE, FALSE, keyFmt, args));
   return result ? *result : def;
}

int32_t
Config_GetTriState(int32_t def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<int32_t>(def, DICT_TRISTATE, FALSE, keyFmt, args));
   return result ? *result : def;
}

char *
Config_GetPrefString(const char *def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<char *>(const_cast<char *>(def), DICT_STRING, TRUE, keyFmt, args));
   return result ? *result : const_cast<char *>(def);
}

bool
Config_GetPrefBool(bool def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<bool>(def, DICT_BOOL, TRUE, keyFmt, args));
   return result ? *result : def;
}

bool *
Config_GetPrefBoolPtr(bool def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<bool>(def, DICT_BOOL, TRUE, keyFmt, args));
   return result ? result : ConfigFallback<bool>(def);
}

int32_t
Config_GetPrefLong(int32_t def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<int32_t>(def, DICT_LONG, TRUE, keyFmt, args));
   return result ? *result : def;
}

int32_t *
Config_GetPrefLongPtr(int32_t def, const char *keyFmt, ...)
{
   CONFIG_VA(ConfigTypedGet<int32_t>(def, DICT_LONG, TRUE, keyFmt, args));
   return result ? result : ConfigFallback<int32_t>(def);
}

namespace {

// A preference is written to disk as soon as it is set, whereas a machine setting stays in memory
// until Config_Save. If the write fails, that is logged and the value in memory is not rolled
// back.
void
ConfigSetAndMaybeSave(const void *value, DictParamType type, bool preference, const char *keyFmt,
                      va_list args)
{
   Config_VSet(value, type, preference, keyFmt, args);
   if (preference && !Config_SavePrefs()) {
      Warning("error saving preferences\n");
      Msg_Reset();
   }
}

} // namespace

// Generates one variadic setter. The address of the parameter value is passed on as untyped data,
// so ctype must be the native type of dtype.
#define CONFIG_SETTER(fn, ctype, dtype, pref)                                                      \
   void fn(ctype value, const char *keyFmt, ...)                                                   \
   {                                                                                               \
      va_list args;                                                                                \
      va_start(args, keyFmt);                                                                      \
      ConfigSetAndMaybeSave(&value, dtype, pref, keyFmt, args);                                    \
      va_end(args);                                                                                \
   }

CONFIG_SETTER(Config_SetString, const char *, DICT_STRING, FALSE)
CONFIG_SETTER(Config_SetBool, bool, DICT_BOOL, FALSE)
CONFIG_SETTER(Config_SetLong, int32_t, DICT_LONG, FALSE)
CONFIG_SETTER(Config_SetPrefString, const char *, DICT_STRING, TRUE)
CONFIG_SETTER(Config_SetPrefBool, bool, DICT_BOOL, TRUE)
CONFIG_SETTER(Config_SetPrefLong, int32_t, DICT_LONG, TRUE)

void
Config_SetFromString(const char *text)
{
   if (gConfig.levels[CONFIG_HOSTDEFS] == nullptr) {
      ConfigLoadDefaults();
   }
   // This level beats the machine configuration in a look-up but yields to the global settings.
   Dictionary_SetFromString(ConfigLevelDict(CONFIG_COMMANDLINE), text, DICT_ORIGIN_FILE, TRUE);
}

// Loads the machine configuration and checks its version. After a refused version the level is
// cleared, so no setting of that file stays in effect.
bool
Config_Load(const char *path)
{
   const LibHooks *hooks = LibHooks_Get();
   if (hooks->powerState) {
      // With a power state hook installed, loading while the machine is not off is treated as a
      // bug.
      int state = hooks->powerState();
      if (state != LIB_POWER_OFF) {
         Warning("Unexpected state %d\n", state);
         BUG_TAG(CONFIG_TAG, 0);
      }
   }
   Dictionary *config = ConfigLevelDict(CONFIG_CONFIG);
   if (!Dictionary_Load(config, path, DICT_ORIGIN_EXPLICIT)) {
      return FALSE;
   }
   // Without a path there is no file name for the exec line check or the messages below.
   if (path == nullptr) {
      return TRUE;
   }
   Dictionary_CheckExecLine(config, path);
   // A file without a version counts as 1. The form is checked before the comparison: "abc" is
   // refused as no version, "3" as newer than 2.
   const char *version = Config_GetString("1", "config.version");
   if (!ConfigIsVersion(version)) {
      Msg_Post(MSG_ERROR, "msg.config.badversion",
               "Invalid configuration file.\n\nFile \"%s\" gives \"%s\" as its version, which "
               "is not a version number.\n",
               path, version ? version : "");
      Dictionary_Clear(config);
      return FALSE;
   }
   if (Config_CompareVersion(version, "2") > 0) {
      Msg_Post(MSG_ERROR, "msg.config.newerversion",
               "Invalid configuration file.\n\nFile \"%s\" was created by a version\nof Ostrel "
               "newer than the one you are using,\nand may require features that are not "
               "present\nin this version of Ostrel.\n",
               path);
      Dictionary_Clear(config);
      return FALSE;
   }
   return TRUE;
}

bool
Config_Save(const char *path)
{
   return Dictionary_Write(ConfigLevelDict(CONFIG_CONFIG), path, TRUE, "config.version");
}

void
Config_MarkModified(const char *keyFmt, ...)
{
   char key[DICT_KEY_MAX + 1];
   va_list args;
   va_start(args, keyFmt);
   if (vsnprintf(key, sizeof key, keyFmt, args) < 0) {
      key[0] = '\0';
   }
   va_end(args);
   Dictionary_MarkModified(ConfigLevelDict(CONFIG_CONFIG), "%s", key);
}

// Tells whether the key lacks an explicit value in the existing levels. An entry that
// Dictionary_IsDefault reports as a default does not count as set; one other entry is enough for
// FALSE.
bool
Config_NotSet(const char *keyFmt, ...)
{
   char key[DICT_KEY_MAX + 1];
   va_list args;
   va_start(args, keyFmt);
   if (vsnprintf(key, sizeof key, keyFmt, args) < 0) {
      key[0] = '\0';
   }
   va_end(args);
   if (gConfig.levels[CONFIG_HOSTDEFS] == nullptr) {
      ConfigLoadDefaults();
   }
   for (Dictionary *d : gConfig.levels) {
      if (d && !Dictionary_IsDefault(d, "%s", key)) {
         return FALSE;
      }
   }
   return TRUE;
}

void
Config_Dump(void)
{
   // Order of the log, not of the search: the global settings come last here but first in
   // ConfigLookup.
   static const ConfigLevel kOrder[] = {
      CONFIG_COMMANDLINE, CONFIG_CONFIG,   CONFIG_USERDEFS, CONFIG_USERPREFS,
      CONFIG_HOSTDEFS,    CONFIG_SITEDEFS, CONFIG_GLOBAL,
   };
   for (ConfigLevel level : kOrder) {
      Log("%s", kLevelTitle[level]);
      if (gConfig.levels[level]) {
         Dictionary_Dump(gConfig.levels[level]);
      }
   }
}

// Frees the levels and clears their slots, so the next look-up loads the files again. Pointers
// that the getters returned from the store must not be used afterwards. The host defaults path is
// kept.
void
Config_Exit(void)
{
   for (Dictionary *&d : gConfig.levels) {
      Dictionary_Free(d);
      d = nullptr;
   }
   gConfig.loaded = FALSE;
   ConfigResetPrefsState();
}

// Keeps its own copy of the path; null restores the built-in one. Host defaults already loaded
// stay until Config_Exit, so the call belongs before the first look-up.
void
Config_SetHostDefaultsFile(const char *path)
{
   free(gConfig.hostDefaultsFile);
   gConfig.hostDefaultsFile = path ? strdup(path) : nullptr;
}

// An index out of range gives null. Otherwise the level exists on return and still belongs to the
// store.
Dictionary *
Config_GetLevel(ConfigLevel level)
{
   if (level < 0 || level >= CONFIG_NUM_LEVELS) {
      return nullptr;
   }
   if (gConfig.levels[CONFIG_HOSTDEFS] == nullptr) {
      ConfigLoadDefaults();
   }
   return ConfigLevelDict(level);
}

// Answers in the main process what ConfigForward sends. Returns -1 for a malformed request or an
// answer that does not fit, 0 for a set or a null string, and otherwise the length of the answer:
// "abc" gives 4 with its terminating zero, a scalar gives 8.
int
Config_ServeRequest(bool isSet, const void *body, uint32_t length, void *answer, uint32_t answerMax)
{
   ConfigRequest req;
   if (length < sizeof req) {
      return -1;
   }
   // Copied out because body is untyped and need not be aligned for a ConfigRequest.
   memcpy(&req, body, sizeof req);
   // The type must be a known one and the key must end within its field before either is used, as
   // both come from another process.
   if (req.type > DICT_TRISTATE || memchr(req.key, '\0', sizeof req.key) == nullptr) {
      return -1;
   }
   DictParamType type = (DictParamType)req.type;
   const char *data = static_cast<const char *>(body) + sizeof req;
   uint32_t dataLen = length - (uint32_t)sizeof req;
   DictValue value;
   memset(&value, 0, sizeof value);
   if (type == DICT_ANY || type == DICT_STRING) {
      if (!req.noValue) {
         // value.str will point straight into body, so the string has to end inside the received
         // data.
         if (dataLen == 0 || memchr(data, '\0', dataLen) == nullptr) {
            return -1;
         }
         value.str = const_cast<char *>(data);
      }
   } else {
      if (dataLen < 8) {
         return -1;
      }
      memcpy(&value, data, 8);
   }
   if (isSet) {
      // Config_Set changes only the memory, unlike the typed preference setters, so preferences
      // are saved here. A failed save is logged and the slave still gets 0.
      Config_Set(&value, type, req.preference, "%s", req.key);
      if (req.preference && !Config_SavePrefs()) {
         Warning("error saving preferences\n");
         Msg_Reset();
      }
      return 0;
   }
   DictValue *v = static_cast<DictValue *>(Config_Get(&value, type, req.preference, "%s", req.key));
   if (v == nullptr) {
      return -1;
   }
   if (type == DICT_ANY || type == DICT_STRING) {
      if (v->str == nullptr) {
         return 0;
      }
      size_t n = strlen(v->str) + 1;
      // The length includes the terminating zero, so a string of answerMax characters is already
      // too long.
      if (n > answerMax) {
         return -1; // too long for the answer: the slave uses its own copy
      }
      memcpy(answer, v->str, n);
      return (int)n;
   }
   if (answerMax < 8) {
      return -1;
   }
   memcpy(answer, v, 8);
   return 8;
}
