// Key state, raw scan-code bytes and hot keys: what reaches the guest's
// keyboard controller for each input, recorded at the layer's sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/input/MKSKeys.h"

namespace {

struct Sent {
   Scancode code;
   bool down;
   bool
   operator==(const Sent &o) const
   {
      return code == o.code && down == o.down;
   }
};

// The hooks are plain functions without a context argument, so they record into file-scope
// variables. KeysTest::Reset must clear these before a test counts anything.
std::vector<Sent> sent;
int releases;
std::vector<int> vtSwitches;

void
Record(Scancode code, bool down)
{
   sent.push_back({code, down});
}
void
Release()
{
   releases++;
}
void
SwitchVT(int n)
{
   vtSwitches.push_back(n);
}

std::string
Show(const std::vector<Sent> &v)
{
   std::string s;
   char buf[16];
   for (const Sent &e : v) {
      // A press of 0x1E reads "+01e " and a release of 0x137 reads "-137 ", so a failed comparison
      // prints the whole sequence in order.
      snprintf(buf, sizeof buf, "%s%03x ", e.down ? "+" : "-", e.code);
      s += buf;
   }
   return s;
}

class KeysTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      Reset(false);
   }
   // The records are cleared after MKSKB_Reset, so anything the reset itself sends is not counted.
   void
   Reset(bool controlShiftAlt)
   {
      shiftAlt = controlShiftAlt;
      // The layer gets the address of the setting, not its value, so shiftAlt is a member of the
      // fixture and not a local of this method.
      MKSKBHooks hooks = {Record, Release, SwitchVT, &shiftAlt};
      MKSKB_Reset(&hooks);
      sent.clear();
      releases = 0;
      vtSwitches.clear();
   }
   void
   Keys(std::initializer_list<std::pair<Scancode, bool>> keys)
   {
      for (const auto &k : keys)
         MKSKB_KeyEvent(k.first, k.second);
   }
   bool shiftAlt = 0;
};

TEST_F(KeysTest, RawBytesDecodeToScancodesWithoutFakeShiftsRepeatsOrBadSequences)
{
   // A break byte is the make byte with 0x80 added, and an E0 prefix adds 0x100 to the code: E0 37
   // gives 0x137. A byte that breaks an E1 sequence is lost with it, so in E1 1D 30 1F the 30
   // vanishes and only 1F arrives as a key.
   struct Case {
      const char *what;
      std::vector<uint8_t> bytes;
      std::vector<Sent> want;
   } cases[] = {
      {"plain make and break", {0x1E, 0x9E}, {{0x1E, true}, {0x1E, false}}},
      {"Print Screen with its fake shift", {0xE0, 0x2A, 0xE0, 0x37}, {{0x137, true}}},
      {"break with its fake shift release", {0xE0, 0xB7, 0xE0, 0xAA}, {{0x137, false}}},
      {"gray arrow", {0xE0, 0x48, 0xE0, 0xC8}, {{0x148, true}, {0x148, false}}},
      {"held key repeating its make", {0x10, 0x10, 0x10, 0x90}, {{0x10, true}, {0x10, false}}},
      {"Pause", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {{0x100, true}, {0x100, false}}},
      {"E1 then no 1D: dropped, next byte plain", {0xE1, 0x2A, 0x1E}, {{0x1E, true}}},
      {"E1 1D then no 45: dropped", {0xE1, 0x1D, 0x30, 0x1F}, {{0x1F, true}}},
   };
   for (const Case &c : cases) {
      // Some cases end with a key still down, such as Print Screen, and a later make of a held key
      // would be taken for a repeat.
      Reset(false);
      MKSKB_RawBytes(c.bytes.data(), (int)c.bytes.size());
      EXPECT_EQ(Show(sent), Show(c.want)) << c.what;
   }
}

TEST_F(KeysTest, ControlAltEscapeReleasesAndOnlyTheEscapeIsWithheld)
{
   // The hook fires once for the whole stroke. Both the press and the release of Escape are
   // withheld, since a lone release would reach the guest without its press.
   Keys({{SC_LCONTROL, true},
         {SC_LALT, true},
         {SC_ESCAPE, true},
         {SC_ESCAPE, false},
         {SC_LALT, false},
         {SC_LCONTROL, false}});
   EXPECT_EQ(releases, 1);
   EXPECT_EQ(Show(sent),
             Show({{SC_LCONTROL, true}, {SC_LALT, true}, {SC_LALT, false}, {SC_LCONTROL, false}}));
   EXPECT_FALSE(MKSKB_IsDown(SC_ESCAPE));
}

TEST_F(KeysTest, HotKeyModifiersFollowControlShiftAlt)
{
   // The hot key works exactly when withShift equals controlShiftAlt: an extra Shift spoils the
   // plain combination just as a missing one spoils the other. The right-hand Control and Alt are
   // used here, so they must count like the left-hand ones.
   struct Case {
      bool controlShiftAlt;
      bool withShift;
      bool hotKey;
   } cases[] = {
      {false, false, true}, {false, true, false}, {true, false, false}, {true, true, true}};
   for (const Case &c : cases) {
      Reset(c.controlShiftAlt);
      Keys({{SC_RCONTROL, true}, {SC_RALT, true}});
      if (c.withShift)
         Keys({{SC_LSHIFT, true}});
      // Dropping the modifier presses leaves only Escape to count: no events if it was the hot
      // key, two if it was passed on.
      sent.clear();
      Keys({{SC_ESCAPE, true}, {SC_ESCAPE, false}});
      EXPECT_EQ(releases, c.hotKey ? 1 : 0) << c.controlShiftAlt << c.withShift;
      EXPECT_EQ(sent.size(), c.hotKey ? 0u : 2u) << c.controlShiftAlt << c.withShift;
   }
}

TEST_F(KeysTest, FunctionKeysSwitchTerminalsAndSpacePassesTheNextKey)
{
   Keys({{SC_LCONTROL, true},
         {SC_LALT, true},
         {SC_F1, true},
         {SC_F1, false},
         {0x44, true},
         {0x44, false},
         {SC_F11, true},
         {SC_F11, false},
         {SC_F12, true},
         {SC_F12, false}});
   EXPECT_EQ(vtSwitches, (std::vector<int>{1, 10, 11, 12}));
   // The two events are the presses of Control and Alt; none of the four function keys got
   // through.
   EXPECT_EQ(sent.size(), 2u) << Show(sent);
   sent.clear();
   // Control-Alt-Space, then F1: the guest gets Control-Alt-F1.
   Keys({{SC_SPACE, true}, {SC_SPACE, false}, {SC_F1, true}, {SC_F1, false}});
   EXPECT_EQ(Show(sent), Show({{SC_F1, true}, {SC_F1, false}}));
   // The count is still the four switches from above, so the F1 after Space switched no terminal.
   // Space itself was not sent either.
   EXPECT_EQ(vtSwitches.size(), 4u);
   // Any other key with the modifiers is the guest's.
   sent.clear();
   Keys({{SC_GRAY_DELETE, true}, {SC_GRAY_DELETE, false}});
   EXPECT_EQ(sent.size(), 2u);
}

TEST_F(KeysTest, ReleaseAllLetsPlainKeysGoBeforeModifiers)
{
   Keys({{SC_LSHIFT, true}, {SC_RCONTROL, true}, {0x1E, true}, {0x148, true}, {SC_PAUSE, true}});
   sent.clear();
   MKSKB_ReleaseAll();
   // Pause is let go before 0x148 although it was pressed after it, so the order is not that of
   // the presses. Modifiers come last so that the guest never sees a plain key held on without
   // them.
   EXPECT_EQ(Show(sent), Show({{0x1E, false},
                               {SC_PAUSE, false},
                               {0x148, false},
                               {SC_RCONTROL, false},
                               {SC_LSHIFT, false}}));
   // The loop starts at 1 because scancode 0 stands for no key.
   for (Scancode c = 1; c < SC_COUNT; c++)
      EXPECT_FALSE(MKSKB_IsDown(c)) << c;
   sent.clear();
   // With nothing held, a second call must send no stray releases.
   MKSKB_ReleaseAll();
   EXPECT_TRUE(sent.empty());
}

TEST_F(KeysTest, ControlAltDeleteLeavesKeysTheUserHolds)
{
   MKSKB_SendCtrlAltDel();
   EXPECT_EQ(Show(sent), Show({{SC_LCONTROL, true},
                               {SC_LALT, true},
                               {SC_GRAY_DELETE, true},
                               {SC_GRAY_DELETE, false},
                               {SC_LCONTROL, false},
                               {SC_LALT, false}}));
   Reset(false);
   // Control is now held by the user, so the command neither presses it again nor lets it go: the
   // sequence shrinks from six events to four.
   Keys({{SC_LCONTROL, true}});
   sent.clear();
   MKSKB_SendCtrlAltDel();
   EXPECT_EQ(
      Show(sent),
      Show({{SC_LALT, true}, {SC_GRAY_DELETE, true}, {SC_GRAY_DELETE, false}, {SC_LALT, false}}));
   EXPECT_TRUE(MKSKB_IsDown(SC_LCONTROL));
}

} // namespace
