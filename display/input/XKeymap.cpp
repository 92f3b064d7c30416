/*
 * XKeymap.cpp --
 *
 *    The keymap's choice at power-on, the cached keycode look-up and the
 *    language detection against the X server's keyboard mapping.
 */
#include "display/input/XKeymap.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/MksServices.h"
#include "display/XInfo.h"
#include "lib/config/Config.h"
#include "lib/config/Dict.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Str.h"

namespace {

// Resolves X keycodes to guest Scancodes and remembers the answers. XKeymap_PowerOn decides
// between the fixed keycode table and a look-up by keysym name, and for the latter fills the
// dictionary in km or falls back to the built-in table. XKeymap_Lookup then works from that
// choice, lets configuration overrides replace the result, and keeps it in km.cache. Power-on has
// to come first: km starts out zeroed, and a zero cache entry reads as a key without a Scancode,
// not as an empty one.
enum : uint16_t {
   CACHE_EMPTY = 511, // also the overrides' "none"
   KEYCODE_COUNT = 256,
};

enum : KeySym {
   KS_BACKSLASH = 92,
   KS_KANA_RO = 1243,
};

/* On the old numbering Up is keycode 98; on today's servers it is 111. */
enum { RAW_KEYCODE_UP = 98 };

// Shared by power-on and look-up. The dictionary is created once, then cleared and refilled by
// later power-ons that need a table.
struct XKeymapState {
   bool useRawTable;
   bool builtin; // no table file: the built-in US table
   Dictionary *keysyms;
   uint16_t cache[KEYCODE_COUNT];
};

XKeymapState km;

const char kSupportLine[] = "See the product's support pages for keyboard mapping help.";


// Gives 0 for a name the table lacks, which XKeymap_PowerOn also uses to tell an unusable table.
// The presence test comes first, so the default passed to Dictionary_Get does not stand for a
// missing name.
Scancode
XKeymapLookupKeysym(const char *name)
{
   if (km.builtin) {
      return XKeymap_BuiltinScancode(name);
   }
   if (km.keysyms == nullptr || Dictionary_Find(km.keysyms, name) == nullptr) {
      return 0;
   }
   int32_t none = 0;
   return (Scancode) *
          static_cast<int32_t *>(Dictionary_Get(km.keysyms, &none, DICT_LONG, "%s", name));
}


// The settings are tried in order of strength: useKeycodeMap wins even on a server that is not
// XFree86, while noKeycodeMap beats the numbering and locality tests below.
bool
XKeymapChooseRaw(Display *d)
{
   if (Config_GetBool(FALSE, "xkeymap.useKeycodeMap")) {
      return true;
   }
   if (Config_GetBool(FALSE, "xkeymap.noKeycodeMap") || !xinfo.xfree86) {
      return false;
   }
   /* An XFree86 server may still number its keycodes the new way, where
    * the fixed table would turn Up into Print Screen. */
   if (d != nullptr && !XKeymap_ServerUsesRawKeycodes(d)) {
      return false;
   }
   if (xinfo.local) {
      return true;
   }
   // A remote XFree86 server gets the fixed table only when the configuration asks for it.
   return Config_GetBool(FALSE, "xkeymap.useKeycodeMapIfXFree86");
}


/* The table file's path into path; FALSE with the error posted. */
bool
XKeymapTablePath(char *path, size_t size, char *language, size_t languageSize)
{
   // An empty language tells XKeymap_PowerOn that the path was configured directly: it then skips
   // the US fallback and names the path in its error.
   language[0] = 0;
   char *file = Config_GetPathName(nullptr, "xkeymap.fileName");
   if (file != nullptr) {
      Str_Strcpy(path, file, size);
      free(file);
      return true;
   }
   char *configured = Config_GetString(nullptr, "xkeymap.language");
   if (configured != nullptr) {
      Str_Strcpy(language, configured, languageSize);
      free(configured);
      // The language becomes the last component of the path below, so a slash would let it lead
      // out of the xkeymap directory.
      if (strchr(language, '/') != nullptr) {
         Msg_Post(MSG_ERROR, "msg.xkeymap.badLanguage",
                  "Language name \"%s\" must not contain '/'.\nGood try.\n", language);
         return false;
      }
   } else {
      // XKeymap_DetectLanguage has already posted the error when it returns null.
      const char *detected = XKeymap_DetectLanguage();
      if (detected == nullptr) {
         return false;
      }
      Str_Strcpy(language, detected, languageSize);
      /* A local server of today's keycode numbering maps through keysyms
       * too, but its user has nothing to configure about it. */
      if (xinfo.local) {
         Log("XKeymap: detected keyboard \"%s\"\n", language);
      } else {
         Msg_Hint(
            TRUE, "hint.xkeymap.notLocal", MSG_HINT_OK,
            "Because you are not using an XFree86 server running on the local machine, a "
            "language-specific mapping from X keysyms to machine scancodes will be used, based "
            "on the detected keyboard type of \"%s\".\n\nHowever, because X keyboard mappings "
            "vary, this program's language-specific mapping may not be correct for your "
            "keyboard in all the details.\n\nYou can override specific key mappings in the "
            "virtual-machine configuration.  %s",
            language, kSupportLine);
      }
   }
   char *libdir = Config_GetPathName("/usr/local/lib/ostrel", "libdir");
   // With the language "de104" the path ends in "/xkeymap/de104".
   snprintf(path, size, "%s/xkeymap/%s", libdir != nullptr ? libdir : "", language);
   free(libdir);
   return true;
}

} // namespace


bool
XKeymap_ServerUsesRawKeycodes(Display *d)
{
   // One key is enough to tell the numberings apart. If no key carries Up, XKeysymToKeycode
   // returns 0 and the server counts as newly numbered.
   return XKeysymToKeycode(d, XK_Up) == RAW_KEYCODE_UP;
}


void
XKeymap_ResetCache(void)
{
   // The mark is not 0 because 0 is a real answer, "no Scancode", which must be cached too;
   // otherwise such keys would be resolved again on each press.
   for (uint16_t &c : km.cache) {
      c = CACHE_EMPTY;
   }
}


bool
XKeymap_PowerOn(VM *)
{
   Display *d = XInfo_Display();
   km.useRawTable = XKeymapChooseRaw(d);
   // Cleared on each power-on, so that an earlier fallback to the US table does not hide a table
   // file loaded now.
   km.builtin = false;
   // Neither case needs a language table: the fixed table works from the keycode alone, and
   // without a display there is no keysym name to look up.
   if (km.useRawTable || d == nullptr) {
      XKeymap_ResetCache();
      return true;
   }
   char path[1024];
   char language[256];
   if (!XKeymapTablePath(path, sizeof path, language, sizeof language)) {
      return false;
   }
   if (km.keysyms == nullptr) {
      km.keysyms = Dictionary_Create();
   }
   Dictionary_Clear(km.keysyms);
   // A file that loads but has no "space" entry is treated like a missing one, since a real
   // keyboard table has that key.
   if (access(path, R_OK) != 0 || !Dictionary_Load(km.keysyms, path, DICT_ORIGIN_FILE) ||
       Dictionary_Find(km.keysyms, "space") == nullptr) {
      /* The installation delivers no table here: US keyboards map from
       * the built-in table; any other language needs its file. */
      if (language[0] != 0 && strncmp(language, "us", 2) == 0) {
         Log("XKeymap: no usable table %s, using the built-in US table\n", path);
         km.builtin = true;
      }
   }
   // The common check for both sources. The built-in table gives 0x39 and passes; "de104" without
   // a usable file gives 0, and power-on fails here.
   if (XKeymapLookupKeysym("space") == 0) {
      Msg_Post(MSG_ERROR, "msg.xkeymap.badTable",
               "Keymap table %s\"%s\" is invalid or incomplete.\n", language[0] != 0 ? "for " : "",
               language[0] != 0 ? language : path);
      return false;
   }
   // Entries cached under the previous table would otherwise survive the change of table.
   XKeymap_ResetCache();
   return true;
}


Scancode
XKeymap_Lookup(int keycode)
{
   // Guards the cache index and the narrowing to KeyCode below.
   if (keycode < 0 || keycode >= KEYCODE_COUNT) {
      return 0;
   }
   if (km.cache[keycode] != CACHE_EMPTY) {
      return km.cache[keycode];
   }
   Display *d = XInfo_Display();
   const char *name = nullptr;
   if (d != nullptr) {
      int per = 0;
      // Asks for one keycode's row of per keysyms; column 0 is the unshifted one that the tables
      // are keyed by.
      KeySym *syms = XGetKeyboardMapping(d, (KeyCode)keycode, 1, &per);
      KeySym sym = syms != nullptr && per > 0 ? syms[0] : NoSymbol;
      // The Japanese backslash key and the Ro key share a keysym.
      if (sym == KS_BACKSLASH && syms != nullptr && per > 2 && syms[2] == KS_KANA_RO) {
         sym = KS_KANA_RO;
      }
      if (syms != nullptr) {
         XFree(syms);
      }
      name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
   }
   Scancode entry = 0;
   // The fixed table does not use the name, but it was fetched all the same because a keysym
   // override may apply in this mode too.
   if (km.useRawTable) {
      entry = XKeymap_RawScancode(keycode);
   } else if (name != nullptr) {
      entry = XKeymapLookupKeysym(name);
   }
   // A keycode override beats a keysym override, and either beats the tables. With
   // "xkeymap.keycode.64" set to 29, keycode 64 gives 0x1D (left Control) instead of the fixed
   // table's 0x38 (left Alt). An override of 0 silences the key.
   int32_t override = Config_GetLong(CACHE_EMPTY, "xkeymap.keycode.%d", keycode);
   if (override == CACHE_EMPTY && name != nullptr) {
      override = Config_GetLong(CACHE_EMPTY, "xkeymap.keysym.%s", name);
   }
   if (override != CACHE_EMPTY) {
      entry = (Scancode) override;
   }
   // Overrides are cached along with the rest, so the configuration is not read again for this key
   // until XKeymap_ResetCache.
   km.cache[keycode] = entry;
   return entry;
}


const char *
XKeymap_DetectLanguage(void)
{
   Display *d = XInfo_Display();
   const char *name = nullptr;
   if (d != nullptr) {
      int minKeycode = 0, maxKeycode = 0, per = 0;
      XDisplayKeycodes(d, &minKeycode, &maxKeycode);
      // The keycode range is inclusive, hence the + 1: 8 to 255 makes 248 rows.
      KeySym *syms = XGetKeyboardMapping(d, (KeyCode)minKeycode, maxKeycode - minKeycode + 1, &per);
      if (syms == nullptr) {
         Msg_Append("msg.xkeymap.xkeymapFailed", "Can't get X keymap.\n");
      } else {
         name = XKeymap_DetectFromTable(syms, minKeycode, maxKeycode, per,
                                        !XKeymap_ServerUsesRawKeycodes(d));
         // The name lies in the detector's static buffer, not in this table, so it outlives the
         // free.
         XFree(syms);
      }
   }
   // Reached with no display, no mapping or no matching language; the text appended above adds the
   // reason in the second case.
   if (name == nullptr) {
      Msg_Post(MSG_ERROR, "msg.xkeymap.detectLanguageFailed",
               "Failed to determine language-specific keyboard mapping.\n%s\n", kSupportLine);
   }
   return name;
}
