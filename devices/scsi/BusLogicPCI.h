/*
 * BusLogicPCI.h --
 *
 *    The SCSI adapter's PCI function (0x104B:0x1040, class 0x010000):
 *    its configuration header, the I/O BAR whose enable switches the
 *    adapter's four ports, and the expansion-ROM BAR through which the
 *    guest's BIOS runs the adapter's option ROM.  The ROM lives in one of
 *    two memory regions shared by both adapters, is patched with the I/O
 *    base when first enabled, and asks through backdoor command 28 for
 *    the table of bootable disks, which is written into the running copy.
 *    With "buslogic.opromaddress" set, the one region lies at that address
 *    and the guest must enable the ROM there; without it, each adapter's
 *    region is mapped wherever the guest's firmware enables the ROM BAR.
 */
#ifndef DEVICES_SCSI_BUSLOGICPCI_H
#define DEVICES_SCSI_BUSLOGICPCI_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/VM.h"

struct BusLogicAdapter;

enum {
   BUSLOGIC_PCI_VENDOR = 0x104B,
   BUSLOGIC_PCI_DEVICE = 0x1040,
   BUSLOGIC_PCI_DWORDS = 16,
   BUSLOGIC_ROM_DEFAULT_SIZE = 16384,
   /* Where the BIOS's scan of option ROMs finds the ROM: after the VGA
    * BIOS, before the power management ROM at 0xD8000. */
   BUSLOGIC_LEGACY_ROM_ADDR = 0xCC000u,
};

/* Offsets of the fields of the option ROM image this function fills. */
enum {
   SBIOS_SIGNATURE = 0x00,
   SBIOS_BLOCKS = 0x02,
   SBIOS_TOTALS = 0x0E,     // u16 offset of u32 total sectors per SCSI id
   SBIOS_GEOMETRY = 0x10,   // u16 offset of 8 bytes per SCSI id
   SBIOS_IOBASE = 0x12,     // u16 offset where the I/O base goes
   SBIOS_BOOT_ORDER = 0x14, // u16 offset of u8 id per boot number
   SBIOS_LENGTH = 0x16,     // u16 image length in bytes
   SBIOS_PCI_DATA = 0x18,
   SBIOS_PNP_HEADER = 0x1A,
   SBIOS_MAX_BOOT = 8,
   SBIOS_PNP_SIZE = 32,
};

struct BusLogicPCI {
   uint32_t config[BUSLOGIC_PCI_DWORDS];
   BusLogicAdapter *adapter;
   VM *vm;
   uint8_t *loadedRom; // the region holding this adapter's ROM, or null
   uint8_t portsOn;
   uint16_t portsAt;
   /* With no fixed ROM address: where the region is mapped into guest
    * memory (romMapped), or where it was last. */
   bool romMapped;
   uint32_t romAt;
};

/* Null when no PCI device number is free. */
BusLogicPCI *BusLogicPCI_Create(VM *vm, BusLogicAdapter *a);
void BusLogicPCI_Destroy(BusLogicPCI *pci);
uint8_t BusLogicPCI_IntrLine(const BusLogicPCI *pci);
bool BusLogicPCI_Checkpoint(CheckpointState *cs, BusLogicPCI *pci);
void BusLogicPCIConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value,
                       void *data);

/* Backdoor command 28: builds the boot table in the ROM copy that the
 * calling guest code runs (at CS * 16). */
uint32_t PCIScsi_BuildBootTable(void *data, uint32_t *frame);
/* The same on a ROM copy at rom of romSize bytes (tests). */
uint32_t PCIScsi_BuildTableAt(BusLogicAdapter *a, uint8_t *rom, uint32_t romSize);
/* Patches a freshly loaded image with the I/O base. */
void PCIScsi_PatchImage(uint8_t *rom, uint32_t romSize, uint16_t ioBase);

/* The ROM regions (tests read them). */
uint8_t *BusLogicPCI_Region(int which);
uint32_t BusLogicPCI_RomSize(void);

#endif // DEVICES_SCSI_BUSLOGICPCI_H
