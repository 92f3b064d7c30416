/*
 * DiskShrink.h --
 *
 *    The guest tools' requests to shrink the virtual disks: RPCI commands
 *    "disk.wiper.enable" (may the guest wipe its free space: "1" when
 *    every hard disk can be shrunk, else "0") and "disk.shrink" (shrink
 *    them now).
 */
#ifndef DEVICES_DISK_DISKSHRINK_H
#define DEVICES_DISK_DISKSHRINK_H

#include <cstdint>

enum { DISK_RPC_WIPER_SLOT = 0, DISK_RPC_SHRINK_SLOT = 1 };

/* Registers both commands with the first drive of the disk list as data. */
void DiskShrink_RegisterCommands(void);

bool DiskWiperEnable(void *firstDrive, uint16_t channel, const char *args, uint32_t argsLen,
                     const char **reply, uint32_t *replyLen);
bool DiskShrink(void *firstDrive, uint16_t channel, const char *args, uint32_t argsLen,
                const char **reply, uint32_t *replyLen);

/* Slave routine: shrinks the drive's copy-on-write file and reopens it. */
void DiskShrinkRoutine(void *shared);

#endif // DEVICES_DISK_DISKSHRINK_H
