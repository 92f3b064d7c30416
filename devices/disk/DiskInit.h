/*
 * DiskInit.h --
 *
 *    Power-on and power-off of the IDE and SCSI drives, the look-ups by
 *    drive id, the backdoor geometry command and the CD-ROM drives'
 *    connection, release and suspend.
 */
#ifndef DEVICES_DISK_DISKINIT_H
#define DEVICES_DISK_DISKINIT_H

#include <cstdint>

#include "core/VM.h"
#include "devices/disk/DiskLayer.h"

/* Power-on entries. */
bool DiskInit(VM *vm);
bool Passthrough_PowerOn(VM *vm);

/* Registers every slave routine of the layer; drives' slaves know only
 * the routines registered before their fork. */
void Disk_RegisterRoutines(void);

bool DiskOpenDevice(VM *vm, const char *busKind, uint32_t channel, uint32_t unit, bool *hintShown,
                    DiskDevice **out);
/* Steps of DiskOpenDevice before anything is made: false fails the
 * power-on; *cls stays unknown for an absent drive or a pass-through. */
bool DiskCheckConfig(const char *busKind, uint32_t channel, uint32_t unit, bool *hintShown,
                     DiskDeviceClass *cls);

void DiskPowerOff(Device *dev);
void DiskInitPowerOff(Device *dev);

DiskDevice *DiskFindById(uint32_t id, DiskDevice *first);
uint32_t Disk_BackdoorGeometry(void *data, uint32_t *frame);

/* For the SCSI disk target: sectors and sector size of the drive's
 * disk, and its BIOS geometry (the geometry when no BIOS cylinders). */
void Disk_SCSICapacity(DiskDevice *drive, uint32_t *sectors, uint32_t *sectorSize);
void Disk_SCSIGeometry(DiskDevice *drive, uint32_t *cylinders, uint32_t *heads, uint32_t *sectors);

/* CD-ROM drives. */
void DiskCdromSetCallbacks(DiskDevice *drive);
void DiskOpenCdromRoutine(void *shared);
bool DiskCdromConnect(Device *dev, bool on);
void DiskCdromSuspend(Device *dev, bool now);
void DiskCdromReleaseTick(void *drive);
void DiskCdromConnectRoutine(void *shared);
void DiskCdromDisconnectRoutine(void *shared);
void DiskCdromReleaseRoutine(void *shared);
/* The release period in microseconds ("cdrom.releaseTimeout", at least 1 s). */
int64_t Disk_CdromReleasePeriod(void);

#endif // DEVICES_DISK_DISKINIT_H
