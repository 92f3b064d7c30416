// The keymap's tables: keysyms of the built-in US table to the bytes the
// guest reads from its keyboard controller (set 1 as translated), the
// fixed keycode table of the old keycode numbering, and the language
// detectors on small keyboard maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/input/Keyboard.h"
#include "display/input/XKeymap.h"

namespace {

// Each byte becomes two uppercase digits and a space, so {0x1E, 0x9E} gives "1E 9E ". Expected
// strings must therefore keep their trailing space.
std::string
Hex(const std::vector<uint8_t> &v)
{
   std::string s;
   // Two digits, a space and the terminating NUL fill these four bytes exactly.
   char b[4];
   for (uint8_t x : v) {
      snprintf(b, sizeof b, "%02X ", x);
      s += b;
   }
   return s;
}

// The bytes of one stroke (press then release) in translated set 1.
std::string
Stroke(Scancode code)
{
   // Every stroke gets a zeroed controller with only the translate bit set, so no state carries
   // over from one case to the next.
   KeyboardController k{};
   k.ram[0] = KBD_MODE_TRANSLATE;
   uint8_t buf[8];
   std::vector<uint8_t> out;
   // Both calls write from the start of buf, so the n bytes of the press are copied out before the
   // release overwrites them. For Up the press adds E0 48 and the release E0 C8.
   for (bool down : {true, false}) {
      int n = KeyboardConvert(&k, code, down, buf);
      out.insert(out.end(), buf, buf + n);
   }
   return Hex(out);
}

TEST(KeymapTest, KeysymsGiveTheGuestTheirSetOneBytes)
{
   const struct {
      const char *keysym;
      const char *bytes;
   } cases[] = {
      {"a", "1E 9E "},
      {"A", "1E 9E "},
      {"z", "2C AC "},
      {"1", "02 82 "},
      {"0", "0B 8B "},
      {"minus", "0C 8C "},
      {"space", "39 B9 "},
      {"Return", "1C 9C "},
      {"BackSpace", "0E 8E "},
      {"Tab", "0F 8F "},
      {"Escape", "01 81 "},
      {"Shift_L", "2A AA "},
      {"Shift_R", "36 B6 "},
      {"Control_L", "1D 9D "},
      {"Alt_L", "38 B8 "},
      {"grave", "29 A9 "},
      {"backslash", "2B AB "},
      {"less", "56 D6 "},
      {"F1", "3B BB "},
      {"F12", "58 D8 "},
      {"KP_Home", "47 C7 "},
      {"KP_Multiply", "37 B7 "},
      {"Up", "E0 48 E0 C8 "},
      {"Down", "E0 50 E0 D0 "},
      {"Left", "E0 4B E0 CB "},
      {"Right", "E0 4D E0 CD "},
      {"Delete", "E0 53 E0 D3 "},
      {"Home", "E0 47 E0 C7 "},
      {"Prior", "E0 49 E0 C9 "},
      {"Control_R", "E0 1D E0 9D "},
      {"Alt_R", "E0 38 E0 B8 "},
      {"KP_Enter", "E0 1C E0 9C "},
      {"KP_Divide", "E0 35 E0 B5 "},
      {"Print", "E0 37 E0 B7 "},
      {"Super_L", "E0 5B E0 DB "},
      {"Menu", "E0 5D E0 DD "},
      {"Pause", "E1 1D 45 E1 9D C5 "},
   };
   for (const auto &c : cases) {
      Scancode code = XKeymap_BuiltinScancode(c.keysym);
      // Zero means that the keysym has no scancode. The assertion ends the test there, so Stroke
      // is never run on a missing key.
      ASSERT_NE(code, 0) << c.keysym;
      EXPECT_EQ(Stroke(code), c.bytes) << c.keysym;
   }
   for (const char *none : {"adiaeresis", "XF86AudioMute", "", "Hiragana_Katakana"}) {
      EXPECT_EQ(XKeymap_BuiltinScancode(none), 0) << none;
   }
}

TEST(KeymapTest, FixedKeycodeTableOfTheOldNumbering)
{
   // Up to 96 the listed codes are the keycode minus 8: 38 gives 30, which is 0x1E, and 96 gives
   // 88, which is 0x58. From 97 on the rows leave that rule, though 120 and 135 still fit it (0x70
   // and 0x7F). Keycodes without a key give 0.
   const struct {
      int keycode;
      Scancode code;
   } cases[] = {
      {8, 0},       {9, 0x01},    {38, 0x1E},   {96, 0x58},   {97, 0x147},
      {98, 0x148},  {104, 0x150}, {107, 0x153}, {108, 0x11C}, {110, 0x100},
      {111, 0x137}, {113, 0x138}, {114, 0x100}, {117, 0x15D}, {118, 0},
      {119, 0},     {120, 0x70},  {135, 0x7F},  {136, 0},     {255, 0},
   };
   for (const auto &c : cases)
      EXPECT_EQ(XKeymap_RawScancode(c.keycode), c.code) << c.keycode;
}

// A keyboard map of rows of (first, second) keysyms from keycode 8 on.
struct Map {
   int per;
   std::vector<KeySym> syms;
   // The rows are taken by value so that they can be resized here. Padding with NoSymbol gives
   // each keycode exactly per entries, which the flat table needs: with three columns, a row of
   // one keysym gains two NoSymbol entries. A longer row would be cut.
   Map(int perCode, std::vector<std::vector<KeySym>> rows) : per(perCode)
   {
      for (auto &r : rows) {
         r.resize((size_t)per, NoSymbol);
         syms.insert(syms.end(), r.begin(), r.end());
      }
   }
   const char *
   Detect(bool today = false) const
   {
      // The last keycode is derived from the table size: two rows of two columns hold 4 entries,
      // so the range is 8 to 9.
      return XKeymap_DetectFromTable(syms.data(), 8, 8 + (int)(syms.size() / per) - 1, per, today);
   }
};

// Detection answers null when no language fits. The substitute text lets that result be compared
// and printed like the others.
std::string
Name(const char *n)
{
   return n != nullptr ? n : "(none)";
}

TEST(KeymapTest, LanguagesAreDetectedFromTheirSignatures)
{
   // With both the Alt/Meta pair and the lone Meta row, the US map becomes us104 and the Japanese
   // one jp109.
   const std::vector<KeySym> a = {XK_a, XK_A}, extraAlt = {XK_Alt_L, XK_Meta_L}, meta = {XK_Meta_L};
   // The near misses set the limits. Grave and asciitilde count only when they share a row, so the
   // one-column US map finds nothing, while ssharp in the first column is enough for German. The
   // order within the second Swiss row chooses chde or chfr, and one Swiss row alone is not
   // enough.
   const struct {
      const char *what;
      Map map;
      const char *want;
   } cases[] = {
      {"us", Map(2, {a, {XK_grave, XK_asciitilde}}), "us101"},
      {"us with Alt and Meta", Map(2, {extraAlt, meta, {XK_grave, XK_asciitilde}}), "us104"},
      {"de", Map(2, {{XK_ssharp, XK_question}, {XK_grave, XK_asciitilde}}), "de101"},
      {"de with one column", Map(1, {{XK_ssharp}, {XK_grave}}), "de101"},
      {"us with one column", Map(1, {{XK_grave}, {XK_asciitilde}}), "(none)"},
      {"chde", Map(2, {{XK_section, XK_degree}, {XK_udiaeresis, XK_egrave}}), "chde101"},
      {"chfr", Map(2, {{XK_section, XK_degree}, {XK_egrave, XK_udiaeresis}}), "chfr101"},
      {"a single Swiss row", Map(2, {{XK_udiaeresis, XK_egrave}}), "(none)"},
      {"be needs both", Map(2, {{XK_mu, XK_sterling}, {XK_grave, XK_asciitilde}}), "us101"},
      {"be", Map(2, {{XK_twosuperior, XK_threesuperior}, {XK_mu, XK_sterling}}), "be101"},
      {"jp", Map(2, {{XK_Zenkaku_Hankaku}, extraAlt, meta}), "jp109"},
      {"fr before gb and us", Map(2, {{XK_asterisk, XK_mu}, {XK_grave, XK_asciitilde}}), "fr101"},
   };
   for (const auto &c : cases)
      EXPECT_EQ(Name(c.map.Detect()), c.want) << c.what;
}

TEST(KeymapTest, TodaysMapsWithConversionKeysForEveryLayoutAreNotJapanese)
{
   // The keyboard map of a US server that numbers keycodes the new way.
   Map us(3, {{XK_grave, XK_asciitilde},
              {XK_Alt_L, XK_Meta_L},
              {XK_Henkan_Mode},
              {XK_Hiragana_Katakana},
              {XK_Muhenkan},
              {XK_Super_L}});
   EXPECT_EQ(Name(us.Detect(true)), "us101");
   // The same table is read again with only the flag changed: here the conversion keys are enough
   // to make it Japanese.
   EXPECT_EQ(Name(us.Detect(false)), "jp106") << "the old numbering keeps the old rule";
   // Zenkaku_Hankaku is what the US map above lacks, and with it the map counts as Japanese under
   // the new numbering too.
   Map jp(3, {{XK_Zenkaku_Hankaku, XK_Kanji}, {XK_Henkan_Mode}, {XK_Hiragana_Katakana}});
   EXPECT_EQ(Name(jp.Detect(true)), "jp106");
}

} // namespace
