/*
 * NvramStore.h --
 *
 *    Named records that persist with the machine (CMOS image, clock
 *    offset, ESCD).  Devices read and write them only through this
 *    interface; the default operations keep the records in memory for the
 *    life of the process, and the NVRAM file module installs its own.
 */
#ifndef CORE_IMAGES_NVRAMSTORE_H
#define CORE_IMAGES_NVRAMSTORE_H

#include <cstdint>

#include "core/VM.h"

struct NvramStoreOps {
   /* Copies a record of exactly size bytes into buf; false when missing
    * or of another size. */
   bool (*read)(VM *vm, const char *name, void *buf, uint32_t size);
   bool (*write)(VM *vm, const char *name, const void *buf, uint32_t size);
};

void NvramStore_SetOps(const NvramStoreOps *ops); // null: the in-memory store
bool NvramStore_Read(VM *vm, const char *name, void *buf, uint32_t size);
bool NvramStore_Write(VM *vm, const char *name, const void *buf, uint32_t size);

/* The in-memory store: forget every record. */
void NvramStore_Clear(void);

#endif // CORE_IMAGES_NVRAMSTORE_H
