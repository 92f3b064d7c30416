/*
 * ConsoleMKS.cpp --
 *
 *    Stand-ins for the parts of the display subsystem not built yet: the
 *    virtual terminals of full screen, answering as a front end without
 *    them would.
 */
#include "core/MksServices.h"


bool
VT_Init(void)
{
   return true;
}


void
VT_Exit(void)
{}
