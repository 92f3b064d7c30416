/*
 * PIC.h --
 *
 *    The interrupt-controller device "pic": the monitor emulates the two
 *    8259s and the I/O APIC on the shared blocks "PIC" and "IOAPIC"
 *    allocated here; this side only saves and restores their state.
 */
#ifndef DEVICES_PLATFORM_PIC_H
#define DEVICES_PLATFORM_PIC_H

#include <cstddef>
#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

struct PICState {
   uint8_t monitor0[4];
   uint8_t icw[4];
   uint8_t ocw2, ocw3;
   uint8_t irr, imr, isr, elcr;
   uint8_t monitor14[2];
   uint32_t intLine;
   uint32_t topIRQ;
   uint32_t nextInitWord;
   uint8_t monitor28[12];
};
static_assert(sizeof(PICState) == 40, "PIC controller size");
static_assert(offsetof(PICState, intLine) == 16, "PIC INT_line");

struct IOAPICState {
   uint32_t lineState;
   uint8_t regSelect;
   uint8_t pad5[3];
   uint32_t id;
   uint32_t version;
   uint32_t arbID;
   uint8_t monitor20[12];
   uint64_t redir[24];
   uint8_t chipSetSelect;
   uint8_t IMCR;
   uint8_t monitor226[6];
};
static_assert(sizeof(IOAPICState) == 232, "IOAPIC size");
static_assert(offsetof(IOAPICState, redir) == 32, "IOAPIC redirection");
static_assert(offsetof(IOAPICState, chipSetSelect) == 224, "IOAPIC chipSetSelect");

enum { PIC_IOAPIC_PAGE = 0xFEC00000u };

struct PICDevice {
   Device hdr;
   VM *vm;
   PICState *pic; // [2]
   IOAPICState *ioapic;
   /* The guest-visible I/O APIC page (register select at 0, window at
    * 16), when the monitor start-up mapped it; null otherwise. */
   uint32_t *ioapicPage;
};

bool PIC_PowerOn(VM *vm);
PICDevice *PIC_Get(VM *vm);
bool PIC_Checkpoint(CheckpointState *cs, Device *dev);

#endif // DEVICES_PLATFORM_PIC_H
