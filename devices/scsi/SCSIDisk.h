/*
 * SCSIDisk.h --
 *
 *    The hard disk and CD-ROM targets: SCSI targets over the disk layer's
 *    drives.  Sector data moves straight between the drive and the
 *    guest's scatter-gather list; one media or drive command per target
 *    is in flight and the rest wait in arrival order.  The CD-ROM target
 *    is a layer over the hard disk target that hands CD commands to the
 *    drive's packet emulation.
 */
#ifndef DEVICES_SCSI_SCSIDISK_H
#define DEVICES_SCSI_SCSIDISK_H

#include "devices/disk/DiskLayer.h"
#include "devices/scsi/SCSIBus.h"

SCSIDevice *SCSIDisk_Create(SCSIBus *bus, DiskDevice *drive);
SCSIDevice *SCSICdrom_Create(SCSIBus *bus, DiskDevice *drive);

#endif // DEVICES_SCSI_SCSIDISK_H
