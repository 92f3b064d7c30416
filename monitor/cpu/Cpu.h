// The guest processor: a 32-bit x86 processor of the Pentium Pro class in software.
// Plain records and function-pointer tables; the caller owns the Cpu record (it is large:
// allocate it once) and provides the physical map and the port callbacks.
#pragma once
#include <cstdint>
#include "monitor/cpu/Fpu.h"

// Segment register numbers, in the order of the processor block's selector words;
// LDTR and TR follow as the last two of the eight descriptor records.
enum CpuSegReg { CPU_ES = 0, CPU_CS, CPU_SS, CPU_DS, CPU_FS, CPU_GS, CPU_LDTR, CPU_TR };
enum CpuGpr { CPU_EAX = 0, CPU_ECX, CPU_EDX, CPU_EBX, CPU_ESP, CPU_EBP, CPU_ESI, CPU_EDI };

// A segment register's hidden part. `rights` holds bits 8..23 of a descriptor's high word
// (type, S, DPL, P in bits 0..7; AVL, D/B, G in bits 12..15).
struct CpuSegment {
   uint32_t limit; // byte granular, after G scaling
   uint32_t base;
   uint32_t rights;
   uint16_t sel;
   uint16_t pad;
};
static_assert(sizeof(CpuSegment) == 16, "segment record size");

// The architectural state, readable and writable by the monitor.
struct CpuState {
   uint32_t eip;
   uint32_t regs[8]; // EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI
   uint32_t eflags;
   CpuSegment seg[8]; // ES, CS, SS, DS, FS, GS, LDTR, TR
   uint32_t cr[5];    // CR0..CR4 (CR1 unused)
   uint32_t dr[8];
   uint32_t gdtr_base, idtr_base;
   uint16_t gdtr_limit, idtr_limit;
   uint32_t cpl;
   uint64_t tsc;
   uint64_t sysenter_cs, sysenter_esp, sysenter_eip;
   uint64_t apic_base;
   uint8_t halted;     // HLT executed, waiting for an interrupt
   uint8_t intr;       // external interrupt request line level
   uint8_t nmi;        // NMI pending
   uint8_t int_shadow; // interrupts held off for one instruction (STI, MOV SS)
   uint32_t a20_mask;  // 0xFFFFFFFF or 0xFFEFFFFF
   FpuState fpu;
};

// Physical map: up to CPU_MAX_REGIONS non-overlapping regions. Addresses not covered
// read as all ones and ignore writes.
enum { CPU_MAX_REGIONS = 16 };
enum CpuRegionKind { CPU_REGION_RAM = 1, CPU_REGION_ROM = 2, CPU_REGION_MMIO = 3 };
struct CpuMmioOps {
   void *ctx;
   uint32_t (*read)(void *ctx, uint32_t addr, unsigned size);
   void (*write)(void *ctx, uint32_t addr, unsigned size, uint32_t value);
};

// Port I/O and interrupt acknowledge. A callback sets *stop to make Cpu_Run return
// CPU_EXIT_IO after the instruction completes. A callback that cannot answer yet (the
// port is served at user level) calls Cpu_RetryIo instead: the instruction is then not
// carried out, Cpu_Run returns CPU_EXIT_IO with EIP on it, and the next run executes it
// again, when the callback answers.
struct CpuIoOps {
   void *ctx;
   uint32_t (*in)(void *ctx, uint16_t port, unsigned size, bool *stop);
   void (*out)(void *ctx, uint16_t port, unsigned size, uint32_t value, bool *stop);
   uint8_t (*intack)(void *ctx); // returns the vector of the pending external interrupt
   void (*ferr)(void *ctx);      // x87 error with CR0.NE clear (the IRQ 13 line); may be null
};

enum CpuExit {
   CPU_EXIT_BUDGET = 0, // instruction budget spent
   CPU_EXIT_IO = 1,     // a port callback asked to stop
   CPU_EXIT_HLT = 2,    // the processor halted with nothing to do
   CPU_EXIT_RESET = 3,  // triple fault (or shutdown): the machine must reset
   CPU_EXIT_WINDOW = 4, // interrupts became deliverable (when asked for)
   CPU_EXIT_STOP = 5,   // Cpu_RequestStop was called
};

struct Cpu;

// Sets up a Cpu record (no allocation); the record must stay at the same address.
void Cpu_Init(Cpu *cpu, const CpuIoOps *io);
// Processor reset (power-on or INIT-style): real mode at F000:FFF0.
void Cpu_Reset(Cpu *cpu);
// Physical map. `host` points at `size` bytes for RAM and ROM; a ROM region may carry
// `mmio` whose write function receives the guest's writes (reads always come from `host`). Returns false when full
// or misaligned (base and size must be multiples of 4096).
bool Cpu_MapRegion(Cpu *cpu, uint32_t base, uint32_t size, CpuRegionKind kind, uint8_t *host,
                   const CpuMmioOps *mmio);
void Cpu_ClearMap(Cpu *cpu);
// Guest memory written from outside the processor (DMA, loading): drops decoded code.
void Cpu_InvalidatePhys(Cpu *cpu, uint32_t addr, uint32_t len);
void Cpu_SetA20(Cpu *cpu, bool enabled);

// Runs until an event; `budget` is the instruction count at most executed.
CpuExit Cpu_Run(Cpu *cpu, uint64_t budget);
uint64_t Cpu_InstructionsRetired(const Cpu *cpu);
// The time-stamp counter (one cycle per retired instruction, or the clock below when it
// is ahead), also from inside a port callback, where it counts the instructions of the
// run in progress.
uint64_t Cpu_TimeStamp(Cpu *cpu);
// A clock for the time-stamp counter to follow while the processor runs: whenever the
// counter is read (RDTSC, the TSC MSR, Cpu_TimeStamp) it first moves up to `now`, so a
// guest that times a loop against a device clock driven by the same time sees both
// advance together. `now` must not go backwards while a run lasts. Null (the default):
// the counter advances only by retired instructions and Cpu_AddTime.
void Cpu_SetClock(Cpu *cpu, uint64_t (*now)(void *ctx), void *ctx);
// Moves the time-stamp counter forward, for time that passes while the processor idles.
void Cpu_AddTime(Cpu *cpu, uint64_t cycles);
void Cpu_SetIrq(Cpu *cpu, bool level);
void Cpu_RaiseNmi(Cpu *cpu);
void Cpu_RequestStop(Cpu *cpu);
// The reference path: every instruction goes through the full fetch and its checks, with
// no chaining from one decoded instruction to the next. Slower; for comparing the two.
void Cpu_SetReferencePath(Cpu *cpu, bool on);
// Translated path: runs of guest code are turned into host code that calls the handlers
// in sequence (and carries the simplest forms out itself), checked for pending events,
// the budget and code changes once per block. Takes effect only with a code area, which
// the embedder maps: `rw` is where the translator writes and `rx` the same memory mapped
// executable (they may be one mapping), `size` bytes (at least CPU_CODE_BUFFER_MIN). The
// area must stay mapped while the record uses it; when it fills, every block is dropped
// and translation starts over. Cpu_Init forgets the area; Cpu_SetTranslatedPath takes
// effect only once an area is set. The reference path, when on, wins.
enum { CPU_CODE_BUFFER_MIN = 1u << 20 };
bool Cpu_SetCodeBuffer(Cpu *cpu, uint8_t *rw, uint8_t *rx, uint32_t size);
void Cpu_SetTranslatedPath(Cpu *cpu, bool on);
// Code is translated the `runs`-th time a run of it starts at the same place (1, as
// after Cpu_Init: the first time); until then it runs decoded, up to its next jump.
// Code that runs a few times only then costs no translation.
void Cpu_SetTranslateAfter(Cpu *cpu, unsigned runs);
// Blocks whose translation was given up because its code would have lost a guest
// register kept only in a host register; their instructions ran one by one instead.
// Always 0 unless the translator is wrong.
uint32_t Cpu_TranslationsRefused(const Cpu *cpu);
// Only from inside a CpuIoOps in/out callback: see above.
void Cpu_RetryIo(Cpu *cpu);
// Make Cpu_Run return CPU_EXIT_WINDOW as soon as an external interrupt could be taken.
void Cpu_WantInterruptWindow(Cpu *cpu, bool want);

void Cpu_GetState(Cpu *cpu, CpuState *out);
void Cpu_SetState(Cpu *cpu, const CpuState *in);

// Physical memory access through the map (for the monitor and tests).
void Cpu_ReadPhys(Cpu *cpu, uint32_t addr, void *buf, uint32_t len);
void Cpu_WritePhys(Cpu *cpu, uint32_t addr, const void *buf, uint32_t len);

#include "monitor/cpu/CpuCore.h"
