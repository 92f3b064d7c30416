/*
 * KymonImage.h --
 *
 *    The stand-in's way into the monitor image that the program carries
 *    (section ".vmm", placed page by page by the monitor start-up).  The
 *    image is entered inside this process: its placed pages are mapped
 *    again at the monitor's linear addresses, which the image is linked
 *    for, and its entry answers the monitor's entry table.
 *
 *    Request 201 comes before the start-up places the image, so 201 only
 *    checks the image (its header, read through the loader, against the
 *    monitor's window) and reserves the linear addresses; the pages are
 *    mapped and the image entered at the first request 202 or 203, which
 *    then runs the monitor's own 201 step with a copy of the start-up
 *    record.  The pages are unmapped when the machine's descriptor closes.
 *
 *    The image header: the first 32 bytes at 0x10000 of the window.  The
 *    entry there takes no argument and answers the address of the
 *    monitor's entry table (MonitorEntryOps layout) or null.
 */
#ifndef CORE_KYMONIMAGE_H
#define CORE_KYMONIMAGE_H

#include <cstdint>

#include "core/host/KymonStandIn.h"

enum : uint32_t {
   KYMON_IMAGE_OFFSET = 0x10000, // of the header and entry in the window
   KYMON_IMAGE_HEADER_VERSION = 1,
   KYMON_IMAGE_HEADER_SIZE = 32,
};

struct KymonImageHeader {
   uint8_t jump[8];     // the entry jumps over the header
   char magic[8];       // "OSTRELMN"
   uint32_t version;    // KYMON_IMAGE_HEADER_VERSION
   uint32_t windowBase; // linear base the image is linked for
   uint32_t imageEnd;   // end of the image with its zero-filled data, from the base
   uint32_t headerSize; // KYMON_IMAGE_HEADER_SIZE
};
static_assert(sizeof(KymonImageHeader) == KYMON_IMAGE_HEADER_SIZE, "image header size");

/*
 * Checks a header against the monitor's window; null when it fits, else
 * the reason (a static text).
 */
const char *KymonImage_CheckHeader(const KymonImageHeader *h, uint32_t windowBase,
                                   uint32_t windowSize);

/* The entry table that runs the carried image (register it with
 * KymonStandIn_SetMonitor). */
const MonitorEntryOps *KymonImage_Ops(void);

/* Registers KymonImage_Ops() with the stand-in (the program's start). */
void KymonImage_Install(void);

/* True while the monitor's linear addresses are held: from request 201
 * (reserved) through the image's entry (its pages) to the release. */
bool KymonImage_Mapped(void);

#endif // CORE_KYMONIMAGE_H
