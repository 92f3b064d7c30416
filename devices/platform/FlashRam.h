/*
 * FlashRam.h --
 *
 *    The 512 KB flash memory with the system BIOS image at guest pages
 *    0xBFF80-0xBFFFF; its 8 KB ESCD block at offset 0x7A000 is writable
 *    through a small flash command set and persists as the record "ESCD".
 *    The upper 256 KB of the image is handed to the chipset as the ROM of
 *    0xC0000-0xFFFFF.
 */
#ifndef DEVICES_PLATFORM_FLASHRAM_H
#define DEVICES_PLATFORM_FLASHRAM_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

enum {
   FLASH_SIZE = 0x80000,
   FLASH_FIRST_PAGE = 0xBFF80,
   FLASH_LAST_PAGE = 0xBFFFF,
   FLASH_ESCD_OFFSET = 0x7A000,
   FLASH_ESCD_SIZE = 8192,
   FLASH_ESCD_ADDR = 0xBFFFA000u,
   FLASH_ROM_OFFSET = 0x40000,
};

struct FlashRamDevice {
   Device hdr;
   VM *vm;
   uint8_t status;
   uint8_t mode;
   uint8_t escd[FLASH_ESCD_SIZE];
   uint8_t *image;  // the 512 KB region
   uint8_t *window; // image + FLASH_ESCD_OFFSET
};

/* Where the image comes from: the monitor's region and the firmware
 * loader.  Tests and the program install their own. */
struct FlashHostOps {
   uint8_t *(*allocRegion)(VM *vm, const char *name, uint32_t size);
   void (*freeRegion)(VM *vm, uint8_t *region);
   bool (*loadBios)(VM *vm, uint8_t *image, uint32_t size);
};
void FlashRam_SetHostOps(const FlashHostOps *ops); // null: the defaults

bool FlashRam_PowerOn(VM *vm);
FlashRamDevice *FlashRam_Get(VM *vm);
bool FlashRam_Checkpoint(CheckpointState *cs, Device *dev);

#endif // DEVICES_PLATFORM_FLASHRAM_H
