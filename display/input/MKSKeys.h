/*
 * MKSKeys.h --
 *
 *    The keys the guest sees as held: every key that reaches the guest
 *    passes through here, the front end's hot keys (Control-Alt with
 *    Escape, F1 to F12 and Space) are taken out before the guest gets
 *    them, raw set-1 scan-code bytes are decoded into Scancodes, and
 *    everything the guest holds can be released at once.  Keys leave
 *    through the sink of MKSKBHooks (the keyboard controller in the
 *    program, a recorder in tests).
 */
#ifndef DISPLAY_INPUT_MKSKEYS_H
#define DISPLAY_INPUT_MKSKEYS_H

#include <cstdint>

#include "lib/msg/Common.h"

typedef uint16_t Scancode;

/* Scancodes the layer names. */
enum : Scancode {
   SC_ESCAPE = 0x01,
   SC_LCONTROL = 0x1D,
   SC_LSHIFT = 0x2A,
   SC_RSHIFT = 0x36,
   SC_LALT = 0x38,
   SC_SPACE = 0x39,
   SC_F1 = 0x3B,
   SC_F10 = 0x44,
   SC_F11 = 0x57,
   SC_F12 = 0x58,
   SC_PAUSE = 0x100,
   SC_RCONTROL = 0x11D,
   SC_FAKE_LSHIFT = 0x12A,
   SC_FAKE_RSHIFT = 0x136,
   SC_RALT = 0x138,
   SC_GRAY_DELETE = 0x153,
   SC_EXTENDED = 0x100,
   SC_COUNT = 512,
};

struct MKSKBHooks {
   /* A key for the guest's keyboard controller. */
   void (*send)(Scancode code, bool down);
   /* Control-Alt-Escape: leave full screen or end the grab. */
   void (*hotKeyRelease)(void);
   /* Control-Alt-F1 to F12: switch to virtual terminal n (1..12). */
   void (*hotKeySwitchVT)(int n);
   /* The live "gui.controlShiftAlt"; null reads as FALSE. */
   const bool *controlShiftAlt;
};

/* Installs the hooks (copied) and clears every key bit, the raw prefix,
 * the held hot key and the pass-next flag. */
void MKSKB_Reset(const MKSKBHooks *hooks);

void MKSKB_KeyEvent(Scancode code, bool down);
void MKSKB_RawBytes(const uint8_t *bytes, int count);
bool MKSKB_IsDown(Scancode code);
void MKSKB_ReleaseAll(void);
/* Types Control-Alt-(gray)Delete straight to the sink, leaving the keys
 * the user holds as they are. */
void MKSKB_SendCtrlAltDel(void);

#endif // DISPLAY_INPUT_MKSKEYS_H
