/*
 * GuiServices.cpp --
 *
 *    The table through which the core and the devices reach the user
 *    interface, and its answers before one is installed: those of a
 *    program without a user interface.
 */
#include "core/GuiServices.h"

namespace {

void
NoArgs(int, char **)
{}
bool
NoChoice(void)
{
   return false;
}
bool
AlwaysExit(void)
{
   return true;
}
void
Nothing(void)
{}
char *
NoText(void)
{
   return nullptr;
}
bool
NotModified(bool)
{
   return false;
}
bool
NotSaved(const char *)
{
   return false;
}
void
NoMRU(bool, bool)
{}
void
NoName(const char *)
{}
void
NoConnection(const char *, const char *)
{}
char *
NoStatus(const char *)
{
   return nullptr;
}
void
NoCursor(bool)
{}
Led *
NoLed(const char *, const char *, int, uint16_t)
{
   return nullptr;
}
void
NoActivity(Led *, bool)
{}
int
LedOff(const Led *)
{
   return LED_OFF;
}

const GuiServices kNone = {
   NoArgs,  NoChoice,    NoChoice, Nothing, AlwaysExit, Nothing,      NoText,     NoText,
   NoText,  NotModified, NotSaved, NoMRU,   NoName,     NoConnection, Nothing,    NoName,
   Nothing, NoStatus,    NoCursor, Nothing, NoLed,      NoActivity,   NoActivity, LedOff,
};

GuiServices current = kNone;

} // namespace


void
GuiServices_Set(const GuiServices *services)
{
   current = services != nullptr ? *services : kNone;
}


const GuiServices &
Gui(void)
{
   return current;
}
