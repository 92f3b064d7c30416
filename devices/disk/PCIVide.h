/*
 * PCIVide.h --
 *
 *    The PCI IDE function (function 1 of the ISA bridge, 0x8086:0x7111):
 *    its configuration registers, the legacy decoding and bus-master port
 *    switches, and the bus-master channel registers kept in the "VIDE"
 *    block, whose start and stop become the disk layer's DMA start and
 *    abort.
 */
#ifndef DEVICES_DISK_PCIVIDE_H
#define DEVICES_DISK_PCIVIDE_H

#include <cstdint>

#include "core/VM.h"
#include "lib/disk/Disk.h"

enum {
   PCIVIDE_VENDOR = 0x8086,
   PCIVIDE_DEVICE = 0x7111,
   PCIVIDE_CONFIG_DWORDS = 19, // registers 0x00 to 0x48
   PCIVIDE_BM_PORTS = 16,
};

bool PCIVide_PowerOn(VM *vm);
void PCIVideConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value,
                   void *data);
uint32_t PCIVideCmdReg(void *data, uint32_t *block);
void PCIVide_SetDiskID(uint32_t channel, const char *label);
void PCIVide_DMADone(uint32_t channel, DiskStatus status, bool endReached);

/* The function's part of the "vide" checkpoint group (save or restore
 * by the state's mode). */
struct CheckpointState;
bool PCIVide_Checkpoint(CheckpointState *cs);

/* The stored configuration dword of a register index (tests, checkpoint). */
uint32_t PCIVide_ConfigDword(uint32_t index);

#endif // DEVICES_DISK_PCIVIDE_H
