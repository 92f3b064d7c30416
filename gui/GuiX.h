/*
 * GuiX.h --
 *
 *    The X toolkit headers as the user interface includes them.  Xlib
 *    defines bool as a macro for int, which would rename the project's
 *    own one-byte bool; the macro goes once the X headers that use it
 *    are read, so include this before any other X header.
 */
#ifndef GUI_GUIX_H
#define GUI_GUIX_H

#include <X11/Intrinsic.h>
#include <X11/xpm.h>
#include <Xm/Xm.h>

#undef bool

#endif // GUI_GUIX_H
