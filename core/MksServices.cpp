/*
 * MksServices.cpp --
 *
 *    The table through which the core and the devices reach the display
 *    front end, and its answers before one is installed: those of a
 *    machine without a screen.
 */
#include "core/MksServices.h"

namespace {

void
NoRelease(bool, bool)
{}
void
NoScreen(int *width, int *height)
{
   *width = 0;
   *height = 0;
}
void
NoLeds(uint32_t)
{}
bool
NoKeyDown(void)
{
   return false;
}
void
NoTone(bool, uint32_t, uint32_t)
{}

const MksServices kNone = {NoRelease, NoScreen, NoLeds, NoKeyDown, NoTone};

MksServices current = kNone;

} // namespace


void
MksServices_Set(const MksServices *services)
{
   current = services != nullptr ? *services : kNone;
}


const MksServices &
Mks(void)
{
   return current;
}
