/*
 * DiskRequest.h --
 *
 *    The main-process side of the disk layer: the list of drives, the
 *    request engine that hands a drive's transfer to its slave, the IDE
 *    monitor calls, the bus master's DMA start and abort, and the
 *    completions that post monitor actions.
 */
#ifndef DEVICES_DISK_DISKREQUEST_H
#define DEVICES_DISK_DISKREQUEST_H

#include <cstdint>

#include "core/boundary/MonitorLoop.h"
#include "core/VM.h"
#include "devices/disk/DiskLayer.h"

enum {
   DISK_MAX_INTR_DELAY = 10000000,
};

/* The drives of the current machine, newest first. */
DiskDevice *Disk_FirstDrive(void);
void Disk_AddDrive(DiskDevice *drive);
void Disk_RemoveDrive(DiskDevice *drive);
DiskDevice *Disk_FindByLabel(VM *vm, const char *label);

/* The transfer buffer of an IDE channel (null when none is mapped). */
void Disk_SetTransferBuffer(uint32_t channel, uint8_t *buffer);
uint8_t *Disk_TransferBuffer(uint32_t channel);

void DiskStartRequest(DiskDevice *drive, void (*routine)(void *), DiskCompletionFn completion);
uint32_t DiskHaltDelay(DiskDevice *drive, uint64_t now);
void DiskClearHaltMarks(void);
void DiskTimeoutCheck(void *timer);

bool Disk_StartDMA(VM *vm, const char *label, uint32_t table, bool toMemory);
void Disk_AbortDMA(VM *vm, const char *label);

/* Monitor calls; each takes the VM as data. */
uint32_t DiskInfoCall(void *data, uint32_t *block);
uint32_t DiskPioReadCall(void *data, uint32_t *block);
uint32_t DiskPioWriteCall(void *data, uint32_t *block);
uint32_t DiskDMAReadSetupCall(void *data, uint32_t *block);
uint32_t DiskDMAWriteSetupCall(void *data, uint32_t *block);
uint32_t DiskDrainCall(void *data, uint32_t *block);
uint32_t DiskAtapiPacketCall(void *data, uint32_t *block);
uint32_t DiskBogusMBRCall(void *data, uint32_t *block);
void Disk_RegisterCalls(VM *vm);

/* Completions. */
void DiskIntrContinuation(DiskDevice *drive);
void DiskDMADone(DiskDevice *drive);
void DiskIDEComplete(DiskDevice *drive);
void DiskAtapiPacketDone(DiskDevice *drive);

/* The layer's interrupt-delay setting ("aio.vtdelay"). */
uint32_t Disk_InterruptDelaySetting(void);
/* The boot-record watch and its kept sector (512 bytes). */
bool Disk_BootRecordWatch(void);
const uint8_t *Disk_KeptBootRecord(void);
/* Forgets the module state of a power-on. */
void DiskRequest_Reset(void);

#endif // DEVICES_DISK_DISKREQUEST_H
