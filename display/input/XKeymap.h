/*
 * XKeymap.h --
 *
 *    X keycodes to guest Scancodes.  Where the server's keycodes are the
 *    PC scan codes in disguise (a local server of the old keycode
 *    numbering, Up = 98), a fixed keycode table serves; elsewhere, and
 *    on today's servers whose keycodes follow the kernel's input layer
 *    (Up = 111, Print = 107, Pause = 127), the keycode's first keysym is
 *    looked up by name in a language table.  The table comes from a file
 *    ("xkeymap.fileName", or "<libdir>/xkeymap/<language>"); without a
 *    readable file the built-in US table is used.  The language is
 *    detected from the server's keyboard mapping unless configured.
 *    Single keys can be overridden with "xkeymap.keycode.N" and
 *    "xkeymap.keysym.NAME".
 *
 *    XKeymap_PowerOn is declared in core/MksServices.h.
 */
#ifndef DISPLAY_INPUT_XKEYMAP_H
#define DISPLAY_INPUT_XKEYMAP_H

#include <cstdint>

#include "display/XHeaders.h"

typedef uint16_t Scancode;

/* The Scancode of an X keycode; 0 when the key has none. */
Scancode XKeymap_Lookup(int keycode);
/* Forgets every looked-up keycode (at power-on and on a keyboard
 * mapping change). */
void XKeymap_ResetCache(void);
/* The language table's name for the server's keyboard ("us104", "de101",
 * "jp109" ...), or null with the error posted. */
const char *XKeymap_DetectLanguage(void);

/* The pieces, for tests and for the server-independent callers. */
/* The fixed table of the old keycode numbering. */
Scancode XKeymap_RawScancode(int keycode);
/* The detectors over a keysym table of (max - min + 1) rows of perCode
 * columns; null when no language matches.  todaysKeycodes: the server
 * numbers its keycodes the new way (its maps hold more keys). */
const char *XKeymap_DetectFromTable(const KeySym *syms, int minKeycode, int maxKeycode, int perCode,
                                    bool todaysKeycodes);
/* The built-in US table's Scancode for a keysym name; 0 when absent. */
Scancode XKeymap_BuiltinScancode(const char *name);
/* TRUE when the server numbers its keycodes as the fixed table does. */
bool XKeymap_ServerUsesRawKeycodes(Display *display);

#endif // DISPLAY_INPUT_XKEYMAP_H
