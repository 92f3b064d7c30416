/*
 * entry.c --
 *
 *    The monitor image's entry: linked at 0x10000 of the monitor's
 *    window, freestanding.  Until the monitor proper lands here it only
 *    stamps its start-up word and halts.
 */
#include <stdint.h>

/* Read by a core-file inspection: the image's identity and a run count. */
const char monitorIdent[] = "ostrel monitor image";
volatile uint32_t monitorEntered = 0x4D4F4E31;   /* "MON1" */
uint8_t monitorScratch[4096];

__attribute__((section(".text.entry"), noreturn)) void
MonitorEntry(void)
{
   monitorEntered++;
   monitorScratch[0] = (uint8_t)monitorIdent[0];
   for (;;) {
      __asm__ volatile("hlt");
   }
}
