/*
 * FlashRam.cpp --
 *
 *    The flash command machine over the ESCD window, power-on and
 *    power-off through the record store, and the checkpoint group.
 */
#include "devices/platform/FlashRam.h"

#include <cstdlib>
#include <cstring>

#include "core/images/Loader.h"
#include "core/boundary/MonitorLoop.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/PhysMem.h"
#include "devices/platform/Chipset.h"
#include "core/images/NvramStore.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(616)";
const uint32_t kIdentifier = 0x44700089;

/* Commands, each also the mode it leaves the chip in; the two modes after
 * a program or an erase show the status like CMD_READ_STATUS does. */
enum : uint8_t {
   CMD_READ_ARRAY = 0xFF,
   CMD_READ_ID = 0x90,
   CMD_READ_STATUS = 0x70,
   CMD_CLEAR_STATUS = 0x50,
   CMD_PROGRAM = 0x40, // the next write is the byte to program
   CMD_ERASE = 0x20,   // the next write confirms the erase
   CMD_ERASE_CONFIRM = 0xD0,
   MODE_PROGRAMMED = 0x41,
   MODE_ERASED = 0x21,
};
/* Status bits: ready, and the error bits the clear-status command resets. */
enum : uint8_t {
   STATUS_READY = 0x80,
   STATUS_ERASE_ERROR = 0x20,
   STATUS_PROG_ERROR = 0x10,
   STATUS_VPP_LOW = 0x08,
   STATUS_ERRORS = STATUS_ERASE_ERROR | STATUS_PROG_ERROR | STATUS_VPP_LOW,
};
const uint8_t kErased = 0xFF; // what an erased byte of flash reads

/* The flash lives in a machine memory region (a 32-bit address the
 * monitor can reach); without the monitor start-up (tests) on the heap. */
uint8_t *
FlashDefaultAlloc(VM *vm, const char *name, uint32_t size)
{
   if (vm->vmm != nullptr) {
      uint8_t *p = Monitor_AllocRegion(vm, size, nullptr, false, name, nullptr);
      if (p != nullptr) {
         memset(p, 0, size);
      }
      return p;
   }
   return static_cast<uint8_t *>(calloc(1, size));
}


void
FlashDefaultFree(VM *vm, uint8_t *region)
{
   if (vm->vmm != nullptr) {
      Monitor_UnmapRegion(vm, region);
   } else {
      free(region);
   }
}


/* The loader puts the firmware image at the top end of the flash; below
 * a smaller image the flash reads as erased. */
bool
FlashDefaultLoad(VM *vm, uint8_t *image, uint32_t size)
{
   memset(image, kErased, size);
   uint32_t n = 0;
   return Loader_LoadBIOS(vm, image, size, &n);
}

const FlashHostOps defaultOps = {FlashDefaultAlloc, FlashDefaultFree, FlashDefaultLoad};
const FlashHostOps *hostOps = &defaultOps;


void
FlashRewriteWindow(FlashRamDevice *f)
{
   switch (f->mode) {
   case CMD_READ_ARRAY:
      memcpy(f->window, f->escd, FLASH_ESCD_SIZE);
      break;
   case CMD_READ_ID:
      for (uint32_t i = 0; i < FLASH_ESCD_SIZE; i += 4) {
         memcpy(f->window + i, &kIdentifier, 4);
      }
      break;
   default:
      memset(f->window, f->status, FLASH_ESCD_SIZE);
      break;
   }
}


void
FlashCommand(FlashRamDevice *f, uint32_t offset, uint8_t byte)
{
   if (f->mode == CMD_PROGRAM) {
      f->escd[offset] = byte;
      f->status |= STATUS_READY;
      f->mode = MODE_PROGRAMMED;
   } else if (f->mode == CMD_ERASE) {
      /* Anything but the confirmation aborts the erase with an error. */
      if (byte == CMD_ERASE_CONFIRM) {
         memset(f->escd, kErased, FLASH_ESCD_SIZE);
         f->status |= STATUS_READY;
      } else {
         f->status |= STATUS_READY | STATUS_ERASE_ERROR;
      }
      f->mode = MODE_ERASED;
   } else {
      switch (byte) {
      case CMD_ERASE:
      case CMD_PROGRAM:
      case CMD_READ_STATUS:
      case CMD_READ_ID:
      case CMD_READ_ARRAY:
         f->mode = byte;
         break;
      case CMD_CLEAR_STATUS:
         f->status &= (uint8_t)~STATUS_ERRORS;
         f->mode = CMD_READ_ARRAY;
         break;
      default:
         f->mode = CMD_READ_ARRAY;
         break;
      }
   }
   FlashRewriteWindow(f);
}


uint32_t
FlashWriteCall(void *data, uint32_t *block)
{
   FlashRamDevice *f = static_cast<FlashRamDevice *>(data);
   uint32_t addr = block[1], size = block[2];
   if (size != 1 || addr < FLASH_ESCD_ADDR || addr - FLASH_ESCD_ADDR >= FLASH_ESCD_SIZE) {
      Warning("FlashRam: write of %u bytes at 0x%x ignored\n", size, addr);
      return 0;
   }
   uint32_t offset = addr - FLASH_ESCD_ADDR;
   FlashCommand(f, offset, f->window[offset]);
   return 0;
}


void
FlashPowerOff(Device *dev)
{
   FlashRamDevice *f = reinterpret_cast<FlashRamDevice *>(dev);
   if (f->image != nullptr) {
      NvramStore_Write(f->vm, "ESCD", f->escd, FLASH_ESCD_SIZE);
      hostOps->freeRegion(f->vm, f->image);
   }
   if (f->vm->flash == f) {
      f->vm->flash = nullptr;
   }
   free(f);
}


bool
FlashDeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return FlashRam_Checkpoint(cs, dev);
}

} // namespace


void
FlashRam_SetHostOps(const FlashHostOps *ops)
{
   hostOps = ops != nullptr ? ops : &defaultOps;
}


FlashRamDevice *
FlashRam_Get(VM *vm)
{
   return vm->flash;
}


bool
FlashRam_PowerOn(VM *vm)
{
   FlashRamDevice *f = static_cast<FlashRamDevice *>(calloc(1, sizeof *f));
   if (f == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   f->vm = vm;
   if (!NvramStore_Read(vm, "ESCD", f->escd, FLASH_ESCD_SIZE)) {
      memset(f->escd, kErased, FLASH_ESCD_SIZE);
      if (!NvramStore_Write(vm, "ESCD", f->escd, FLASH_ESCD_SIZE)) {
         Msg_Post(MSG_ERROR, "msg.fram.wback", "Could not create ESCD region.\n");
         free(f);
         return false;
      }
   }
   f->image = hostOps->allocRegion(vm, "FLASH", FLASH_SIZE);
   if (f->image == nullptr) {
      Msg_Post(MSG_ERROR, "msg.loader.biosmem", "Out of memory loading BIOS.\n");
      free(f);
      return false;
   }
   f->hdr.name = "FlashRam";
   f->hdr.powerOff = FlashPowerOff;
   f->hdr.checkpoint = FlashDeviceCheckpoint;
   vm->flash = f;
   Device_Add(vm, &f->hdr);
   PhysMem_AddRange(FLASH_FIRST_PAGE, FLASH_LAST_PAGE, 0, (uint32_t)(uintptr_t)f->image);
   if (!hostOps->loadBios(vm, f->image, FLASH_SIZE)) {
      return false;
   }
   f->window = f->image + FLASH_ESCD_OFFSET;
   f->status = 0;
   f->mode = CMD_READ_ARRAY;
   memcpy(f->window, f->escd, FLASH_ESCD_SIZE);
   Chipset_SetRomImage(vm, f->image + FLASH_ROM_OFFSET, FLASH_SIZE - FLASH_ROM_OFFSET);
   MonitorLoop_RegisterHandler(vm, MONCALL_FLASH_WRITE, FlashWriteCall, f);
   return true;
}


bool
FlashRam_Checkpoint(CheckpointState *cs, Device *dev)
{
   FlashRamDevice *f = reinterpret_cast<FlashRamDevice *>(dev);
   CPT_Item8A(cs, "mode", -1, -1, &f->mode);
   /* The status register, which the window shows in status mode; files
    * written before it was saved lack the item and keep the power-on 0. */
   CPT_Item8A(cs, "status", -1, -1, &f->status);
   CPT_Block(cs, "ESCD", -1, -1, f->escd, FLASH_ESCD_SIZE, -1);
   if (cs->mode == CPT_MODE_RESTORE && f->window != nullptr) {
      FlashRewriteWindow(f);
   }
   return true;
}
