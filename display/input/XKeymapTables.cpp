/*
 * XKeymapTables.cpp --
 *
 *    The data of the keymap: the fixed keycode table of servers whose
 *    keycodes are the PC scan codes plus 8, the built-in US table of
 *    keysym names, and the keyboard-language detectors.
 */
#include "display/input/XKeymap.h"

#include <strings.h>

#include <cstring>

namespace {

// Answers keymap questions from constant tables, without calling the X server. Keycodes of the old
// numbering are turned into Scancodes by ranges, keysym names by a search of the US table, and a
// whole keysym table is scored against kDetectors to name the keyboard's language and size. In the
// Scancodes the 0x100 bit separates keys that share a low byte, such as Return (0x1C) and KP_Enter
// (0x11C). The one piece of changing state is the static buffer in which XKeymap_DetectFromTable
// returns its name.
enum : int {
   RAW_FIRST_PLAIN = 9,
   RAW_LAST_PLAIN = 96,
   RAW_FIRST_HIGH = 120,
   RAW_LAST_HIGH = 135,
   RAW_KEYCODE_OFFSET = 8,
};

/* Keycodes 97 to 117 of the old numbering: the gray keys and friends. */
const Scancode kRawGray[] = {
   0x147, 0x148, 0x149, 0x14B, 0x14C, 0x14D, 0x14F, 0x150, 0x151, 0x152, 0x153, // 97-107
   0x11C, 0x11D, 0x100, 0x137, 0x135, 0x138, 0x100, 0x15B, 0x15C, 0x15D,        // 108-117
};
// The index into kRawGray is the keycode less this, so entries must stay in keycode order without
// gaps; a keycode with no key of its own would still need a place.
const int kRawGrayFirst = 97;

// Several names may share a code: a keypad key's first keysym can be KP_Home or KP_7, and both
// must give 0x47.
struct KeysymScancode {
   const char *name;
   Scancode code;
};

/* The first keysym of each key of a US 104-key keyboard. */
const KeysymScancode kUSTable[] = {
   {"Escape", 0x01},
   {"1", 0x02},
   {"2", 0x03},
   {"3", 0x04},
   {"4", 0x05},
   {"5", 0x06},
   {"6", 0x07},
   {"7", 0x08},
   {"8", 0x09},
   {"9", 0x0A},
   {"0", 0x0B},
   {"minus", 0x0C},
   {"equal", 0x0D},
   {"BackSpace", 0x0E},
   {"Tab", 0x0F},
   {"ISO_Left_Tab", 0x0F},
   {"q", 0x10},
   {"w", 0x11},
   {"e", 0x12},
   {"r", 0x13},
   {"t", 0x14},
   {"y", 0x15},
   {"u", 0x16},
   {"i", 0x17},
   {"o", 0x18},
   {"p", 0x19},
   {"bracketleft", 0x1A},
   {"bracketright", 0x1B},
   {"Return", 0x1C},
   {"Control_L", 0x1D},
   {"a", 0x1E},
   {"s", 0x1F},
   {"d", 0x20},
   {"f", 0x21},
   {"g", 0x22},
   {"h", 0x23},
   {"j", 0x24},
   {"k", 0x25},
   {"l", 0x26},
   {"semicolon", 0x27},
   {"apostrophe", 0x28},
   {"grave", 0x29},
   {"Shift_L", 0x2A},
   {"backslash", 0x2B},
   {"z", 0x2C},
   {"x", 0x2D},
   {"c", 0x2E},
   {"v", 0x2F},
   {"b", 0x30},
   {"n", 0x31},
   {"m", 0x32},
   {"comma", 0x33},
   {"period", 0x34},
   {"slash", 0x35},
   {"Shift_R", 0x36},
   {"KP_Multiply", 0x37},
   {"Alt_L", 0x38},
   {"space", 0x39},
   {"Caps_Lock", 0x3A},
   {"F1", 0x3B},
   {"F2", 0x3C},
   {"F3", 0x3D},
   {"F4", 0x3E},
   {"F5", 0x3F},
   {"F6", 0x40},
   {"F7", 0x41},
   {"F8", 0x42},
   {"F9", 0x43},
   {"F10", 0x44},
   {"Num_Lock", 0x45},
   {"Scroll_Lock", 0x46},
   {"KP_Home", 0x47},
   {"KP_7", 0x47},
   {"KP_Up", 0x48},
   {"KP_8", 0x48},
   {"KP_Prior", 0x49},
   {"KP_9", 0x49},
   {"KP_Subtract", 0x4A},
   {"KP_Left", 0x4B},
   {"KP_4", 0x4B},
   {"KP_Begin", 0x4C},
   {"KP_5", 0x4C},
   {"KP_Right", 0x4D},
   {"KP_6", 0x4D},
   {"KP_Add", 0x4E},
   {"KP_End", 0x4F},
   {"KP_1", 0x4F},
   {"KP_Down", 0x50},
   {"KP_2", 0x50},
   {"KP_Next", 0x51},
   {"KP_3", 0x51},
   {"KP_Insert", 0x52},
   {"KP_0", 0x52},
   {"KP_Delete", 0x53},
   {"KP_Decimal", 0x53},
   {"Sys_Req", 0x54},
   {"less", 0x56},
   {"F11", 0x57},
   {"F12", 0x58},
   {"KP_Enter", 0x11C},
   {"Control_R", 0x11D},
   {"KP_Divide", 0x135},
   {"Print", 0x137},
   {"Alt_R", 0x138},
   {"ISO_Level3_Shift", 0x138},
   {"Mode_switch", 0x138},
   {"Home", 0x147},
   {"Up", 0x148},
   {"Prior", 0x149},
   {"Left", 0x14B},
   {"Right", 0x14D},
   {"End", 0x14F},
   {"Down", 0x150},
   {"Next", 0x151},
   {"Insert", 0x152},
   {"Delete", 0x153},
   {"Super_L", 0x15B},
   {"Super_R", 0x15C},
   {"Menu", 0x15D},
   {"Pause", 0x100},
   {"Break", 0x100},
};

/* Keysyms the detectors look for. */
enum : KeySym {
   KS_ASTERISK = 0x2A,
   KS_CIRCUM = 0x5E,
   KS_GRAVE = 0x60,
   KS_BAR = 0x7C,
   KS_TILDE = 0x7E,
   KS_EXCLAMDOWN = 0xA1,
   KS_STERLING = 0xA3,
   KS_SECTION = 0xA7,
   KS_NOTSIGN = 0xAC,
   KS_DEGREE = 0xB0,
   KS_TWOSUPERIOR = 0xB2,
   KS_THREESUPERIOR = 0xB3,
   KS_MU = 0xB5,
   KS_ONEHALF = 0xBD,
   KS_QUESTIONDOWN = 0xBF,
   KS_THORN_UPPER = 0xDE,
   KS_SSHARP = 0xDF,
   KS_EGRAVE = 0xE8,
   KS_UGRAVE = 0xF9,
   KS_UDIAERESIS = 0xFC,
   KS_THORN = 0xFE,
   KS_HENKAN_MUHENKAN = 0xFF22,
   KS_HENKAN_MODE = 0xFF23,
   KS_HIRAGANA_KATAKANA = 0xFF27,
   KS_ZENKAKU_HANKAKU = 0xFF2A,
   KS_META_L = 0xFFE7,
   KS_ALT_L = 0xFFE9,
};

// For detectors that look at first keysyms only, second is left 0 and is not compared.
struct KeysymPair {
   KeySym first, second;
};

// A language is recognized by a few telling keys. Its signs are counted over the whole keyboard,
// and it matches once the count reaches needed.
struct LanguageDetector {
   const char *language; // null: a detector that never matches
   bool twoColumns;      // pairs of (first, second keysym); else first keysyms
   // The zero pair may be absent when all four places are taken, as for "jp"; the loop then ends
   // with the array.
   KeysymPair signs[4];  // ended by a zero pair
   // Counts matching keys, not distinct signs: a sign present on two keys counts twice.
   int needed;
   bool japanese; // sizes 106/109 instead of 101/104
   /* Today's keyboard maps carry the Japanese conversion keys for every
    * layout; there only the first sign (a key of the Japanese layout's
    * own) counts. */
   bool firstSignOnlyToday;
};

// Order matters, as the first detector to reach its count wins; "us" is tried last. The two Swiss
// layouts share the section/degree key, so both need 2 matches: the second sign, egrave/udiaeresis
// one way round or the other, decides between them.
const LanguageDetector kDetectors[] = {
   {"be", true, {{KS_TWOSUPERIOR, KS_THREESUPERIOR}, {KS_MU, KS_STERLING}}, 2, false, false},
   {"chfr", true, {{KS_SECTION, KS_DEGREE}, {KS_EGRAVE, KS_UDIAERESIS}}, 2, false, false},
   {"chde", true, {{KS_SECTION, KS_DEGREE}, {KS_UDIAERESIS, KS_EGRAVE}}, 2, false, false},
   {"de", false, {{KS_SSHARP, 0}}, 1, false, false},
   {"dk", true, {{KS_ONEHALF, KS_SECTION}}, 1, false, false},
   {"es", true, {{KS_EXCLAMDOWN, KS_QUESTIONDOWN}}, 1, false, false},
   {nullptr, false, {}, 1, false, false},
   {"fr", true, {{KS_ASTERISK, KS_MU}}, 1, false, false},
   {"gb", true, {{KS_GRAVE, KS_NOTSIGN}}, 1, false, false},
   {"is", true, {{KS_THORN, KS_THORN_UPPER}}, 1, false, false},
   {"it", true, {{KS_UGRAVE, KS_SECTION}}, 1, false, false},
   {"jp",
    false,
    {{KS_ZENKAKU_HANKAKU, 0},
     {KS_HIRAGANA_KATAKANA, 0},
     {KS_HENKAN_MUHENKAN, 0},
     {KS_HENKAN_MODE, 0}},
    1,
    true,
    true},
   {"no", true, {{KS_BAR, KS_SECTION}}, 1, false, false},
   {"pt", true, {{KS_TILDE, KS_CIRCUM}}, 1, false, false},
   {"se", true, {{KS_SECTION, KS_ONEHALF}}, 1, false, false},
   {"us", true, {{KS_GRAVE, KS_TILDE}}, 1, false, false},
};


// Compares each key's row with each sign and returns the number of hits. For a detector with
// twoColumns the caller must have made sure that perCode is at least 2.
int
XKeymapCountMatches(const LanguageDetector &d, const KeySym *syms, int rows, int perCode,
                    bool todaysKeycodes)
{
   int matches = 0;
   for (int r = 0; r < rows; r++) {
      // The table is stored row by row, perCode keysyms to a keycode.
      const KeySym *row = syms + (size_t)r * (size_t)perCode;
      for (const KeysymPair &p : d.signs) {
         // On today's numbering this leaves "jp" with Zenkaku_Hankaku alone: the conversion keys
         // after it would make other layouts look Japanese.
         if (p.first == 0 || (todaysKeycodes && d.firstSignOnlyToday && &p != &d.signs[0])) {
            break;
         }
         // The second keysym is read only for two-column detectors. A key with grave and notsign
         // is a hit for "gb", while grave with tilde is one for "us".
         if (row[0] == p.first && (!d.twoColumns || row[1] == p.second)) {
            matches++;
         }
      }
   }
   return matches;
}

} // namespace


// Keycodes outside the three ranges give 0: those below 9, 118 and 119, and those above 135.
Scancode
XKeymap_RawScancode(int keycode)
{
   // Here the keycode is the scan code plus 8: 9 gives 0x01 (Escape) and 96 gives 0x58 (F12).
   if (keycode >= RAW_FIRST_PLAIN && keycode <= RAW_LAST_PLAIN) {
      return (Scancode)(keycode - RAW_KEYCODE_OFFSET);
   }
   if (keycode >= kRawGrayFirst &&
       keycode < kRawGrayFirst + (int)(sizeof kRawGray / sizeof kRawGray[0])) {
      // Up, keycode 98, takes index 1 and gives 0x148; keycode 108 takes index 11 and gives 0x11C,
      // the keypad's Enter.
      return kRawGray[keycode - kRawGrayFirst];
   }
   // The plain rule again, past the gray keys: 120 gives 0x70 and 135 gives 0x7F.
   if (keycode >= RAW_FIRST_HIGH && keycode <= RAW_LAST_HIGH) {
      return (Scancode)(keycode - RAW_KEYCODE_OFFSET);
   }
   return 0;
}


Scancode
XKeymap_BuiltinScancode(const char *name)
{
   for (const KeysymScancode &k : kUSTable) {
      // Case is ignored, so a map whose first keysym is "A" still finds the entry for "a".
      if (strcasecmp(k.name, name) == 0) {
         return k.code;
      }
   }
   return 0;
}


// Returns language and size joined, such as "de104", or null without posting anything; reporting
// is left to the caller. The result is overwritten by the next successful call and must not be
// freed.
const char *
XKeymap_DetectFromTable(const KeySym *syms, int minKeycode, int maxKeycode, int perCode,
                        bool todaysKeycodes)
{
   static char name[16];
   int rows = maxKeycode - minKeycode + 1;
   // Rows come out zero or negative when the keycode range is reversed or empty.
   if (syms == nullptr || rows <= 0 || perCode < 1) {
      return nullptr;
   }
   bool altL = false, metaL = false;
   for (int r = 0; r < rows; r++) {
      altL = altL || syms[(size_t)r * (size_t)perCode] == KS_ALT_L;
      metaL = metaL || syms[(size_t)r * (size_t)perCode] == KS_META_L;
   }
   // The larger size is assumed only when Alt_L and Meta_L both occur as first keysyms, on
   // whichever keys. A US map with both gives "us104", with one of them "us101".
   bool extraKeys = altL && metaL;
   for (const LanguageDetector &d : kDetectors) {
      // With a single column, row[1] would belong to the next key, or lie past the table's end on
      // the last row. Only "de" and "jp" can match such a table.
      if (d.language == nullptr || (d.twoColumns && perCode < 2)) {
         continue;
      }
      if (XKeymapCountMatches(d, syms, rows, perCode, todaysKeycodes) >= d.needed) {
         const char *size = d.japanese ? (extraKeys ? "109" : "106") : (extraKeys ? "104" : "101");
         // The longest result, "chfr" or "chde" with three digits, takes 8 bytes with its
         // terminator; a longer language name must still fit the 16 of the buffer.
         strcpy(name, d.language);
         strcat(name, size);
         return name;
      }
   }
   return nullptr;
}
