/*
 * ImageEntry.cpp --
 *
 *    What the image's entry stub (entry.S) jumps to: the monitor's entry
 *    table.  The weak default answers null for a build whose run loop
 *    does not define the table yet; the driver side then refuses the
 *    image.
 */
#include "monitor/vmm/VmmEntry.h"

__attribute__((weak)) const VmmEntryOps *
Vmm_GetEntryOps(void)
{
   return nullptr;
}

extern "C" const VmmEntryOps *
VmmImage_Entry(void)
{
   return Vmm_GetEntryOps();
}
