/*
 * LibHooks.h --
 *
 *    What the library asks of the program that links it (user interface,
 *    main program, asynchronous I/O, checkpoints), as one table of function
 *    pointers that the program installs at start.  Every slot may be null;
 *    the library then behaves as in a program without that component.
 */
#ifndef LIB_MSG_LIBHOOKS_H
#define LIB_MSG_LIBHOOKS_H

#include "lib/msg/Common.h"

struct LibHooks {
   /* User interface: the open configuration. */
   char *(*getConfigPath)(void);             // new copy, null when none is open
   char *(*getConfigDir)(void);              // new copy
   bool (*setConfigModified)(bool modified); // returns the previous flag

   /* Main program: the power state slot (1870 off, 1871 powering on, 1872 running). */
   int (*powerState)(void);

   /* Asynchronous I/O: TRUE inside a slave process, and the reverse call
    * that carries a ConfigRequest body to the main process.  The call
    * returns the answer's length, or -1 on failure. */
   bool (*inAIOSlave)(void);
   int (*configReverseCall)(bool isSet, const void *body, uint32_t length, void *answer,
                            uint32_t answerMax);

   /* Checkpoints: the direction of the checkpoint, and one item moved in
    * that direction (sizes 1, 2, 4, 8 or a block).  An item missing on
    * restore answers FALSE and leaves the data unchanged. */
   bool (*cptSaving)(void *cpt);
   bool (*cptIsSuspendFile)(void *cpt);
   bool (*cptItem)(void *cpt, const char *name, int32_t index1, int32_t index2, void *data,
                   uint32_t size);
};

/* Copies the table in (null restores the defaults). */
void LibHooks_Set(const LibHooks *hooks);
const LibHooks *LibHooks_Get(void);

enum { LIB_POWER_OFF = 1870 };

#endif
