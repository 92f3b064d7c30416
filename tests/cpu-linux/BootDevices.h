// The few devices the bring-up harness gives a Linux kernel: the monitor's 8259 pair and
// 8254, a 16550-style COM1 writing to a file, CMOS with a fixed date, PCI configuration
// ports with no device, and a keyboard controller that only resets. Every other port
// reads all ones and drops writes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include "monitor/cpu/Cpu.h"
#include "monitor/vmm/VmmPorts.h"

struct BootSerial {
   uint8_t ier = 0, lcr = 0, mcr = 0, scratch = 0, dll = 1, dlm = 0, fcr = 0;
   bool thre_pending = false; // the transmitter-empty interrupt is waiting to be read
};

struct BootDevices {
   Cpu *cpu = nullptr;
   VmmPicBlock pic{};
   VmmPitBlock pit_block{};
   VmmSpeaker speaker{};
   VmmA20Lines a20{};
   VmmDevices dev{};
   BootSerial com1;
   uint8_t cmos_index = 0;
   uint32_t pci_addr = 0;
   FILE *out = nullptr; // serial output (also echoed to echo when set)
   FILE *echo = nullptr;
   std::string tail;           // the last bytes sent, for the pass line
   bool reset = false;         // the guest asked for a reset
   bool timer_changed = false; // the guest programmed the 8254: its next expiry moved
};

// Sets up the devices at power-on; `mhz` is the TSC rate the 8254 assumes.
void BootDevices_Init(BootDevices *d, Cpu *cpu, uint32_t mhz);
// The processor's port and interrupt-acknowledge callbacks over `d`.
CpuIoOps BootDevices_IoOps(BootDevices *d);
// Counter 0 expired: an edge on the timer line.
void BootDevices_RaiseTimer(BootDevices *d);
// Recomputes the processor's interrupt request line from the 8259 pair.
void BootDevices_UpdateIrq(BootDevices *d);
