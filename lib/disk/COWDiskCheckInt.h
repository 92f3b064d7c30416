/*
 * COWDiskCheckInt.h --
 *
 *    The state of one checker run, shared by the checker's units.
 */
#ifndef LIB_DISK_COWDISKCHECKINT_H
#define LIB_DISK_COWDISKCHECKINT_H

#include "lib/disk/COWDiskCheck.h"
#include "lib/msg/FileIO.h"

/* Three forms of the paragraph that points to the checker's help page. */
#define COWCHECK_HELP_URL "http://www.ostrel.example/support/diskcheck.html"
#define COWCHECK_HELP_BODY                                                                         \
   "Please read the detailed information available at\n" COWCHECK_HELP_URL                         \
   "\nto fix these errors.\n"
#define COWCHECK_HELP_OPEN COWCHECK_HELP_BODY "\n"     // open-time hints
#define COWCHECK_HELP_ANALYSIS "\n" COWCHECK_HELP_BODY // analysis hints
#define COWCHECK_HELP_FAILURE COWCHECK_HELP_BODY       // block-map failure messages

/* The largest 1st-level table whose indices the back map can hold. */
enum { COWCHECK_MAX_ROOT_ENTRIES = 65536 };

struct COWCheckContext {
   bool open;
   FileIOHandle fd;
   const char *path;
   bool locked;
   bool lockForReading;
   bool fix;
   COWDiskHeader hdr;
   uint8_t rawHdr[COWDISK_HEADER_SIZE]; // the header as read, for writing it back
   uint32_t *rootTable;
   uint32_t fileSectors;
   uint32_t tableSectors;
   uint32_t leafSectors;
   BackMap main;  // valid blocks and grains
   BackMap stray; // invalid entries of either level
   uint32_t unambErrors;
   uint32_t ambErrors;
   uint32_t holes;
};

/* Block-map analysis (COWDiskCheckMap.cpp): 0, or -1 with a message. */
int COWCheckBlockMap(COWCheckContext *ctx);

/* Transfers of the map at a sector; FALSE with a message under the keys given. */
bool COWCheckReadAt(COWCheckContext *ctx, uint64_t sector, void *buf, uint32_t bytes,
                    const char *seekKey, const char *readKey);
bool COWCheckWriteAt(COWCheckContext *ctx, uint64_t sector, const void *buf, uint32_t bytes,
                     const char *seekKey, const char *writeKey);

#endif
