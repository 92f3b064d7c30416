/*
 * GuiWindow.cpp --
 *
 *    The table through which the display reaches the user interface's
 *    window, and its answers before one is installed: no window.
 */
#include "display/GuiWindow.h"

namespace {

Widget
NoWindow(const char *, int, int, bool)
{
   return nullptr;
}
void
NoScroll(uint16_t, uint16_t)
{}
void
Nothing(void)
{}
void
NoColormap(Colormap)
{}
Widget
NoShell(void)
{
   return nullptr;
}
bool
NotHandled(void)
{
   return false;
}
void
NoVT(int)
{}

const GuiWindowServices kNone = {NoWindow,   NoScroll, Nothing, NoColormap, NoShell, Nothing,
                                 NotHandled, Nothing,  NoShell, Nothing,    NoVT,    NotHandled};

GuiWindowServices current = kNone;

} // namespace


void
GuiWindow_Set(const GuiWindowServices *services)
{
   current = services != nullptr ? *services : kNone;
}


const GuiWindowServices &
GuiWindow(void)
{
   return current;
}
