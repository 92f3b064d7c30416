/*
 * VM.h --
 *
 *    The virtual machine record: one exists while the machine is powered
 *    on, allocated zeroed by PowerOn and freed by MainPowerOff.  Each
 *    component stores its own record here during its power-on function
 *    and frees it from its device's power-off callback.
 *
 *    Component records are incomplete types here; each owner defines the
 *    struct of the name given below in its own header.
 */
#ifndef CORE_VM_H
#define CORE_VM_H

#include <cstdint>

struct Device;
struct Vcpu;               // vcpu[0] entry of the shared area
struct SharedMisc;         // misc entry of the shared area
struct MonitorActionQueue; // shared block "MonitorAction"
struct SharedAreaDevice;   // "SharedArea" device record
struct TimerDevice;        // interval timer
struct PICDevice;          // interrupt controllers' checkpoint group
struct SIODevice;          // super I/O index port
struct FlashRamDevice;     // flash memory and its ESCD block
struct CMOSState;          // CMOS RAM and real-time clock
struct SerialPort;         // one UART
struct FloppyDevice;       // floppy controller
struct DMADevice;          // DMA controllers
struct A20Device;          // A20 gate
struct KeyboardDevice;     // keyboard controller
struct VGADevice;          // VGA adapter
struct ChipsetDevice;      // chipset and PCI bus
struct MonitorLoopDevice;  // "MonitorLoop": the monitor-call table
struct PollDevice;         // "Poll"
struct LoaderDevice;       // image loader
struct NvramDevice;        // NVRAM
struct IOSpaceDevice;      // "IOSpace"
struct RTCDevice;          // "RTC": host real-time clock
struct HostDevice;         // "Linux": holds the driver descriptor
struct VMMDevice;          // "VMM": monitor start-up
struct AIOChannel;         // asynchronous I/O channel list
struct CheckpointState;    // suspend and checkpoint state

/* Run state of the machine.  Requests only store a value; the monitor
 * loop and the main loop act on it. */
enum VMRunState : uint32_t {
   VM_STATE_UNINITIALIZED = 0, // power-on table running
   VM_STATE_RUNNING = 1,
   VM_STATE_SUSPEND_REQUESTED = 2,
   VM_STATE_SUSPENDING = 3,
   VM_STATE_RESUMING = 4,
   VM_STATE_SUSPENDED = 5,
   VM_STATE_SUSPENDED_STUCK = 6, // suspended and not resumable
   VM_STATE_RESET_REQUESTED = 7,
   VM_STATE_POWEROFF_REQUESTED = 8,
   VM_STATE_EXIT_REQUESTED = 9,
};

/* Guest OS ids; -1 is an unknown name. */
enum GuestOSId : int32_t {
   GUEST_OS_UNKNOWN = -1,
   GUEST_OS_DOS = 0x5001,
   GUEST_OS_WIN31 = 0x5002,
   GUEST_OS_WIN95 = 0x5003,
   GUEST_OS_WIN98 = 0x5004,
   GUEST_OS_NT = 0x5005,
   GUEST_OS_WIN2000 = 0x5006,
   GUEST_OS_LINUX = 0x5007,
   GUEST_OS_OS2 = 0x5008,
   GUEST_OS_OTHER = 0x5009,
   GUEST_OS_FREEBSD = 0x500a,
};

struct VM {
   uint32_t runState;               // VMRunState
   Vcpu *vcpu;                      // set by SharedArea_PowerOn
   uint32_t *callBlock;             // rpc.block of the shared area
   SharedMisc *misc;                // misc entry of the shared area
   MonitorActionQueue *actionQueue; // shared block "MonitorAction"
   Device *devices;                 // device list, newest first
   SharedAreaDevice *sharedArea;
   TimerDevice *timer;
   PICDevice *pic;
   SIODevice *sio;
   FlashRamDevice *flash;
   CMOSState *cmos;
   SerialPort *serial[4]; // serial0 to serial3, null when absent
   FloppyDevice *floppy;
   DMADevice *dma;
   A20Device *a20;
   KeyboardDevice *keyboard;
   VGADevice *vga;
   ChipsetDevice *chipset;
   MonitorLoopDevice *monitorLoop;
   PollDevice *poll;
   LoaderDevice *loader;
   NvramDevice *nvram;
   IOSpaceDevice *ioSpace;
   RTCDevice *rtc;
   HostDevice *host;
   VMMDevice *vmm;
   AIOChannel *aioChannels; // newest first
   CheckpointState *checkpoint;
   int logFd;             // log descriptor at power-on, or -1
   uint8_t *guestMemBase; // guest physical 0 lies here
   uint8_t grabbed;       // front end holds the grab
   uint8_t resetting;     // power cycle caused by a reset
   uint32_t loopCount;    // passes of the monitor loop
   int32_t memShare;      // pages, from memory admission
   int32_t guestOS;       // GuestOSId
};

/* The current machine, or null while none is powered on. */
VM *VM_Current(void);

#endif // CORE_VM_H
