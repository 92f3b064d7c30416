/*
 * MKSKeys.cpp --
 *
 *    Key state, raw scan-code bytes and hot keys: the one layer between
 *    the key sources (X key events, raw terminal bytes) and the guest's
 *    keyboard controller.
 */
#include "display/input/MKSKeys.h"

#include <cstring>

#include "lib/msg/Log.h"

namespace {

// Turns raw keyboard bytes or ready-made Scancodes into key events for a send hook, holding back
// the hot keys. MKSKB_RawBytes decodes bytes and drops repeats, then joins other callers in
// MKSKB_KeyEvent, which records the key's bit before asking MKSKBHotKey whether to forward it. The
// state sits in the single kb, so a scan-code sequence may be split between calls. MKSKB_Reset has
// to install the hooks first, because keys are dropped without a send hook.
enum : uint8_t {
   RAW_E0 = 0xE0,
   RAW_E1 = 0xE1,
   RAW_RELEASE = 0x80,
   RAW_PAUSE_CTRL = 0x1D,
   RAW_PAUSE_NUMLOCK = 0x45,
};

enum RawPrefix : int32_t {
   PREFIX_NONE = 0,
   PREFIX_E0 = 1,
   PREFIX_E1 = 2,
   PREFIX_E1_1D = 3,
};

enum { KEY_WORDS = SC_COUNT / 32 };

struct MKSKBState {
   uint32_t down[KEY_WORDS];
   RawPrefix rawPrefix;
   Scancode hotKeyHeld;
   bool passNextKey;
   MKSKBHooks hooks;
};

MKSKBState kb;

/* Released last, in this order, so that the guest never sees a plain key
 * released under a modifier it no longer holds. */
const Scancode kModifiersLast[] = {SC_LCONTROL, SC_RCONTROL, SC_LALT,
                                   SC_RALT,     SC_LSHIFT,   SC_RSHIFT};


void
MKSKBSetBit(Scancode code, bool down)
{
   uint32_t bit = 1u << (code % 32);
   if (down) {
      kb.down[code / 32] |= bit;
   } else {
      kb.down[code / 32] &= ~bit;
   }
}


bool
MKSKBHotKeyModifiers(void)
{
   bool shiftWanted = kb.hooks.controlShiftAlt != nullptr && *kb.hooks.controlShiftAlt;
   bool control = MKSKB_IsDown(SC_LCONTROL) || MKSKB_IsDown(SC_RCONTROL);
   bool alt = MKSKB_IsDown(SC_LALT) || MKSKB_IsDown(SC_RALT);
   bool shift = MKSKB_IsDown(SC_LSHIFT) || MKSKB_IsDown(SC_RSHIFT);
   // Shift has to match the preference exactly: with it off, Control-Alt-Shift-F1 is no hot key
   // and goes to the guest.
   return control && alt && shift == shiftWanted;
}


/* TRUE when the key is the front end's and must not reach the guest. */
bool
MKSKBHotKey(Scancode code, bool down)
{
   if (!down) {
      // The press was held back from the guest, so the release is swallowed too, even if Control
      // or Alt has been let go in the meantime.
      if (code == kb.hotKeyHeld) {
         kb.hotKeyHeld = 0;
         return true;
      }
      return false;
   }
   // Set by Control-Alt-Space: this press bypasses the hot-key test, so that Control-Alt-F1 can be
   // typed into the guest.
   if (kb.passNextKey) {
      kb.passNextKey = false;
      return false;
   }
   if (!MKSKBHotKeyModifiers()) {
      return false;
   }
   Scancode previous = kb.hotKeyHeld;
   // Recorded before the hooks run, so that a hook calling MKSKB_ReleaseAll would have this key's
   // release swallowed. A key that turns out not to be a hot key puts the previous value back
   // below.
   kb.hotKeyHeld = code;
   if (code >= SC_F1 && code <= SC_F10) {
      if (kb.hooks.hotKeySwitchVT != nullptr) {
         kb.hooks.hotKeySwitchVT(code - SC_F1 + 1);
      }
      return true;
   }
   if (code == SC_F11 || code == SC_F12) {
      if (kb.hooks.hotKeySwitchVT != nullptr) {
         kb.hooks.hotKeySwitchVT(code - SC_F11 + 11);
      }
      return true;
   }
   if (code == SC_ESCAPE) {
      if (kb.hooks.hotKeyRelease != nullptr) {
         kb.hooks.hotKeyRelease();
      }
      return true;
   }
   if (code == SC_SPACE) {
      kb.passNextKey = true;
      return true;
   }
   kb.hotKeyHeld = previous;
   return false;
}


void
MKSKBSend(Scancode code, bool down)
{
   if (kb.hooks.send != nullptr) {
      kb.hooks.send(code, down);
   }
}


/* One raw byte: the Scancode it completes (0 for none) and its direction. */
Scancode
MKSKBDecodeRaw(uint8_t b, bool *down)
{
   *down = b == RAW_E0 || b == RAW_E1 || (b & RAW_RELEASE) == 0;
   // Both prefixes have the release bit set and are kept whole. In other bytes it is stripped:
   // 0xE0 0xD3 gives make 0x53 and Scancode 0x153, gray Delete, released.
   uint8_t make = b == RAW_E0 || b == RAW_E1 ? b : (uint8_t)(b & ~RAW_RELEASE);

   switch (kb.rawPrefix) {
   case PREFIX_NONE:
      if (b == RAW_E0) {
         kb.rawPrefix = PREFIX_E0;
         return 0;
      }
      if (b == RAW_E1) {
         kb.rawPrefix = PREFIX_E1;
         return 0;
      }
      return make;
   case PREFIX_E0:
      kb.rawPrefix = PREFIX_NONE;
      return (Scancode)(SC_EXTENDED | make);
   case PREFIX_E1:
      if (make == RAW_PAUSE_CTRL) {
         kb.rawPrefix = PREFIX_E1_1D;
      } else {
         Log("MKS KB bad scancode sequence 0x%02x 0x%02x\n", RAW_E1, b);
         kb.rawPrefix = PREFIX_NONE;
      }
      return 0;
   case PREFIX_E1_1D:
      // Pause arrives as 0xE1 0x1D 0x45, or 0xE1 0x9D 0xC5 for its release; the direction is taken
      // from the last byte.
      kb.rawPrefix = PREFIX_NONE;
      if (make == RAW_PAUSE_NUMLOCK) {
         return SC_PAUSE;
      }
      Log("MKS KB bad scancode sequence 0x%02x 0x%02x 0x%02x\n", RAW_E1, RAW_PAUSE_CTRL, b);
      return 0;
   }
   return 0;
}

} // namespace


void
MKSKB_Reset(const MKSKBHooks *hooks)
{
   memset(&kb, 0, sizeof kb);
   if (hooks != nullptr) {
      kb.hooks = *hooks;
   }
}


bool
MKSKB_IsDown(Scancode code)
{
   return code < SC_COUNT && (kb.down[code / 32] >> (code % 32)) & 1;
}


void
MKSKB_KeyEvent(Scancode code, bool down)
{
   // Zero means no key, and the upper bound keeps MKSKBSetBit inside its 16 words.
   if (code == 0 || code >= SC_COUNT) {
      return;
   }
   MKSKBSetBit(code, down);
   if (!MKSKBHotKey(code, down)) {
      MKSKBSend(code, down);
   }
}


void
MKSKB_RawBytes(const uint8_t *bytes, int count)
{
   for (int i = 0; i < count; i++) {
      bool down;
      Scancode code = MKSKBDecodeRaw(bytes[i], &down);
      // The fake shifts only tell a real keyboard's listener about Num Lock.
      if (code == 0 || code == SC_FAKE_LSHIFT || code == SC_FAKE_RSHIFT) {
         continue;
      }
      // The host keyboard's own repeat: the guest's controller repeats itself.
      if (down && MKSKB_IsDown(code)) {
         continue;
      }
      MKSKB_KeyEvent(code, down);
   }
}


void
MKSKB_ReleaseAll(void)
{
   for (Scancode code = 1; code < SC_COUNT - 1; code++) {
      bool modifier = code == SC_FAKE_LSHIFT || code == SC_FAKE_RSHIFT;
      for (Scancode m : kModifiersLast) {
         modifier = modifier || code == m;
      }
      if (!modifier && MKSKB_IsDown(code)) {
         // Going through MKSKB_KeyEvent clears the bit and lets a held hot key's release be
         // swallowed instead of reaching the guest.
         MKSKB_KeyEvent(code, false);
      }
   }
   for (Scancode m : kModifiersLast) {
      if (MKSKB_IsDown(m)) {
         MKSKB_KeyEvent(m, false);
      }
   }
}


void
MKSKB_SendCtrlAltDel(void)
{
   bool control = MKSKB_IsDown(SC_LCONTROL);
   bool alt = MKSKB_IsDown(SC_LALT);
   bool del = MKSKB_IsDown(SC_GRAY_DELETE);

   // A Delete already held is released first so that the guest sees a fresh press, and it is left
   // down at the end. With only Control held, the sink gets Alt down, Delete down, Delete up, Alt
   // up.
   if (del) {
      MKSKBSend(SC_GRAY_DELETE, false);
   }
   if (!control) {
      MKSKBSend(SC_LCONTROL, true);
   }
   if (!alt) {
      MKSKBSend(SC_LALT, true);
   }
   MKSKBSend(SC_GRAY_DELETE, true);
   if (!del) {
      MKSKBSend(SC_GRAY_DELETE, false);
   }
   if (!control) {
      MKSKBSend(SC_LCONTROL, false);
   }
   if (!alt) {
      MKSKBSend(SC_LALT, false);
   }
}
