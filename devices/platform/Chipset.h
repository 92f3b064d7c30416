/*
 * Chipset.h --
 *
 *    The chipset: PCI configuration mechanism #1 on ports 0xCF8-0xCFF and
 *    the 32 device numbers of bus 0, the host bridge (device 0) and ISA
 *    bridge (device 7), the APM ports 0xB2/0xB3 with the SMI logic, and
 *    the PAM shadow-RAM and SMRAM attributes of 0xC0000-0xFFFFF.
 */
#ifndef DEVICES_PLATFORM_CHIPSET_H
#define DEVICES_PLATFORM_CHIPSET_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

enum {
   PCI_SLOTS = 32,
   PCI_SLOT_DWORD_ONLY = 1u << 0,
   PCI_CONFIG_READ = 1u << 0,
   PCI_CONFIG_WRITE = 1u << 1,
   CHIPSET_ROM_BASE = 0xC0000,
   CHIPSET_ROM_SIZE = 0x40000,
   CHIPSET_SMRAM_SIZE = 0x10000,
   CHIPSET_PAGE = 0x4000,
};

typedef void (*PCIConfigHandler)(VM *vm, uint32_t addr, uint32_t size, uint32_t flags,
                                 uint32_t *value, void *data);

struct PCISlot {
   PCIConfigHandler handler;
   uint32_t flags;
   void *data;
};

struct PhysMemBlock;

struct ChipsetDevice {
   Device hdr;
   VM *vm;
   uint32_t confAddrReg;
   uint8_t apmControlReg;
   uint8_t apmStatusReg;
   uint8_t smiControlReg;
   uint16_t smiEnableReg;
   uint16_t smiRequestReg;
   uint32_t smramControlReg;
   uint32_t mtxcRegs[48];
   uint8_t sramVisable;
   PCISlot slots[PCI_SLOTS];
   PCIConfigHandler ideHandler; // ISA bridge function 1, or null
   void *ideData;
   uint8_t smramTemp[CHIPSET_SMRAM_SIZE];
   /* The BIOS shadow store and the SMRAM store: the monitor start-up's
    * "BIOS" and "SMRAM" regions, which the monitor writes too; without a
    * monitor start-up (tests) the two arrays below. */
   uint8_t *biosShadow;
   uint8_t *smramStore;
   uint8_t ownShadow[CHIPSET_ROM_SIZE];
   uint8_t ownSmram[CHIPSET_SMRAM_SIZE];
   uint8_t romImage[CHIPSET_ROM_SIZE]; // copy of the pristine image
   uint32_t romSize;
   PhysMemBlock *physMem;
};

bool Chipset_PowerOn(VM *vm);
bool Chipset_Checkpoint(CheckpointState *cs, Device *dev);
void Chipset_SetRomImage(VM *vm, const uint8_t *image, uint32_t size);
void Chipset_RaiseResumeSMI(VM *vm);
/* Puts an option ROM image at addr (0xC8000 to 0xDFFFF) of the ROM area,
 * where the BIOS's scan of option ROMs finds it, whatever the PAM state. */
bool Chipset_PlaceOptionRom(VM *vm, uint32_t addr, const uint8_t *image, uint32_t size);
/* The PCI IDE function answers as function 1 of the ISA bridge. */
void Chipset_SetIDEConfig(VM *vm, PCIConfigHandler handler, void *data);

void PCI_RegisterDevice(VM *vm, int bus, int device, PCIConfigHandler handler, uint32_t flags,
                        void *data);
bool PCI_AllocSlot(VM *vm, PCIConfigHandler handler, uint32_t flags, void *data);
void PCI_EmptySlotConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value,
                         void *data);

#endif // DEVICES_PLATFORM_CHIPSET_H
