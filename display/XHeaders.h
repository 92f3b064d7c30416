/*
 * XHeaders.h --
 *
 *    The X headers the display code uses, included in one place: Xlib
 *    names its boolean type with a macro, which would replace the
 *    library's own one-byte bool in every unit that follows.  X calls
 *    that take or give an X boolean use int.
 */
#ifndef DISPLAY_XHEADERS_H
#define DISPLAY_XHEADERS_H

#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#undef bool

#endif // DISPLAY_XHEADERS_H
