/*
 * ConfigPath.cpp --
 *
 *    Path names with "~", "~user" and "$VAR" parts, and version compare.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>
#include "lib/config/ConfigInt.h"
#include "lib/msg/Msg.h"

namespace {

// Counts the pieces between slashes, empty ones included: "/a/$USER" has three. Paths without "~"
// or "$" return before this limit is applied.
enum { CONFIG_PATH_MAX_PARTS = 16 };

// Looks up the account of the real user id and falls back to a fixed word, so the caller gets a
// non-null name.
std::string
ConfigLoginName()
{
   struct passwd *pw = getpwuid(getuid());
   return pw && pw->pw_name ? pw->pw_name : "whoever";
}

/* Replaces a "~" or "~user" part by the home directory; FALSE with a pending message. */
bool
ConfigExpandTilde(std::string *part)
{
   // A lone "~" follows $HOME, which the user can change, while "~user" is looked up in the
   // password database.
   if (part->size() == 1) {
      const char *home = getenv("HOME");
      if (home == nullptr) {
         Msg_Append("msg.Config.tildeHome", "Could not get $HOME.\n");
         return false;
      }
      *part = home;
      return true;
   }
   std::string user = part->substr(1);
   struct passwd *pw = getpwnam(user.c_str());
   if (pw == nullptr || pw->pw_dir == nullptr) {
      Msg_Append("msg.Config.info", "Could not get information for user '%s'.\n", user.c_str());
      return false;
   }
   *part = pw->pw_dir;
   return true;
}

// The name runs from the first "$" to the end of the part, so "$HOME.d" asks for "HOME.d". The
// environment wins; PID and USER, in either case, are built in for when it has no such variable.
// With process id 42, "run$PID" becomes "run42".
void
ConfigExpandVariable(std::string *part, const char *path)
{
   size_t dollar = part->find('$');
   if (dollar == std::string::npos) {
      return;
   }
   std::string name = part->substr(dollar + 1);
   const char *value = getenv(name.c_str());
   std::string replacement;
   if (value) {
      replacement = value;
   } else if (strcasecmp(name.c_str(), "PID") == 0) {
      replacement = std::to_string((int)getpid());
   } else if (strcasecmp(name.c_str(), "USER") == 0) {
      replacement = ConfigLoginName();
   } else {
      // An undefined variable does not fail the expansion: the part keeps its "$" text and the
      // message stays pending.
      Msg_Append("msg.Config.env", "Environment variable '%s' not defined in '%s'.\n", name.c_str(),
                 path);
      return;
   }
   *part = part->substr(0, dollar) + replacement;
}

} // namespace

char *
Config_ExpandPath(const char *path)
{
   // A "~" counts just as the first character, so "a/~b" is copied unchanged.
   if (path[0] != '~' && strchr(path, '$') == nullptr) {
      char *copy = strdup(path);
      if (copy == nullptr) {
         Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
      }
      return copy;
   }
   std::vector<std::string> parts;
   const char *start = path;
   for (;;) {
      const char *slash = strchr(start, '/');
      // Empty parts are kept, so that "a//b" and a leading or trailing slash come out of the join
      // as they went in.
      parts.emplace_back(start, slash ? (size_t)(slash - start) : strlen(start));
      if (slash == nullptr) {
         break;
      }
      start = slash + 1;
   }
   if (parts.size() > CONFIG_PATH_MAX_PARTS) {
      Msg_Append("msg.Config.chunks", "FileName %s has too many chunks.", path);
      return nullptr;
   }
   bool tilde = !parts[0].empty() && parts[0][0] == '~';
   if (tilde && !ConfigExpandTilde(&parts[0])) {
      return nullptr;
   }
   std::string joined;
   for (size_t i = 0; i < parts.size(); i++) {
      // A home directory that was just filled in is not searched for "$"; such a character in it
      // stays literal.
      if (!(i == 0 && tilde)) {
         ConfigExpandVariable(&parts[i], path);
      }
      if (i > 0) {
         joined += "/";
      }
      joined += parts[i];
   }
   char *result = strdup(joined.c_str());
   if (result == nullptr) {
      Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
   }
   return result;
}

// The result is a new string for the caller to free, unlike the value from the store. The default
// is expanded too, and null means either no value or a failed expansion.
char *
Config_GetPathName(const char *def, const char *keyFmt, ...)
{
   char key[DICT_KEY_MAX + 1];
   va_list args;
   va_start(args, keyFmt);
   if (vsnprintf(key, sizeof key, keyFmt, args) < 0) {
      key[0] = '\0';
   }
   va_end(args);
   // The finished key goes through "%s" because it may itself contain a percent sign.
   const char *value = Config_GetString(def, "%s", key);
   if (value == nullptr) {
      return nullptr;
   }
   char *expanded = Config_ExpandPath(value);
   if (expanded == nullptr) {
      Msg_Append("msg.config.cantexpand", "Cannot expand \"%s\".\n", value);
   }
   return expanded;
}

// Compares up to five numbers from left to right, with missing ones read as 0: "1.2" equals
// "1.2.0", and "1.10" is above "1.9". Reading stops at the first text that does not fit, so
// "2.1-beta" counts as 2.1.
int
Config_CompareVersion(const char *a, const char *b)
{
   int va[5] = {}, vb[5] = {};
   sscanf(a, "%d.%d.%d.%d.%d", &va[0], &va[1], &va[2], &va[3], &va[4]);
   sscanf(b, "%d.%d.%d.%d.%d", &vb[0], &vb[1], &vb[2], &vb[3], &vb[4]);
   for (int i = 0; i < 5; i++) {
      if (va[i] != vb[i]) {
         return va[i] > vb[i] ? 1 : -1;
      }
   }
   return 0;
}
