/*
 * IoApic.h --
 *
 *    The I/O APIC's registers on the shared block "IOAPIC": the select
 *    word at offset 0 and the window at offset 16 of its guest page, the
 *    identification, version and arbitration registers, and 24
 *    redirection entries; input lines with edge and level triggering,
 *    remote IRR and EOI by vector.  Delivery to a processor is the run
 *    loop's: it asks IoApic_Pending and takes the vector with
 *    IoApic_Acknowledge.
 */
#ifndef MONITOR_VMM_IOAPIC_H
#define MONITOR_VMM_IOAPIC_H

#include <cstdint>

#include "monitor/vmm/VmmBlocks.h"

enum {
   IOAPIC_BASE = 0xFEC00000u,
   IOAPIC_REGSEL = 0x00, // page offsets
   IOAPIC_WINDOW = 0x10,
   IOAPIC_REG_ID = 0x00,
   IOAPIC_REG_VER = 0x01,
   IOAPIC_REG_ARB = 0x02,
   IOAPIC_REG_REDIR = 0x10, // entry i: 0x10 + 2i (low), 0x11 + 2i (high)
   IOAPIC_LINES = 24,
   IOAPIC_VERSION = 0x00170011, // 24 entries
};

enum : uint64_t {
   IOAPIC_RTE_VECTOR = 0xFFull,
   IOAPIC_RTE_PENDING = 1ull << 12, // delivery status
   IOAPIC_RTE_REMOTE = 1ull << 14,  // remote IRR
   IOAPIC_RTE_LEVEL = 1ull << 15,
   IOAPIC_RTE_MASKED = 1ull << 16,
};

void IoApic_Reset(VmmIoApicBlock *io);

/* 32-bit accesses to the guest page; page is the mapped page (its words 0
 * and 4 mirror the select and window registers) or null. */
uint32_t IoApic_Read(VmmIoApicBlock *io, uint32_t *page, uint32_t offset);
void IoApic_Write(VmmIoApicBlock *io, uint32_t *page, uint32_t offset, uint32_t value);

void IoApic_SetLine(VmmIoApicBlock *io, unsigned line, bool level);
/* The line whose request waits (the highest vector first), or -1. */
int IoApic_Pending(const VmmIoApicBlock *io);
/* Takes the request of a line; answers its vector. */
uint8_t IoApic_Acknowledge(VmmIoApicBlock *io, unsigned line);
/* End of interrupt for a vector: level entries with it drop remote IRR. */
void IoApic_Eoi(VmmIoApicBlock *io, uint8_t vector);

#endif // MONITOR_VMM_IOAPIC_H
