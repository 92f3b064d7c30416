/*
 * NbdMap.h --
 *
 *    ostrel-nbdmap: lists the partitions of a copy-on-write virtual disk,
 *    or exports one of them to a Linux network block device through a
 *    local server (this process) and client (a forked child).
 */
#ifndef TOOLS_NBDMAP_NBDMAP_H
#define TOOLS_NBDMAP_NBDMAP_H

#include "lib/msg/Common.h"

/* The whole tool; returns only in the client child, with its exit status. */
int NbdMap_Main(int argc, char **argv);

/* The stop signal: ends the server between requests; nothing in the client. */
void NbdMap_OnSignal(int sig);

/* Closes the listening socket and the disk when open, and exits. */
[[noreturn]] void NbdMap_Exit(int status);

#endif
