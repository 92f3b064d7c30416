/*
 * CheckpointSaveInt.h --
 *
 *    The suspend and checkpoint state of a powered-on machine and the
 *    pieces that the save, the restore and the groups share.
 */
#ifndef CORE_CHECKPOINTSAVEINT_H
#define CORE_CHECKPOINTSAVEINT_H

#include <cstdint>

#include "core/suspend/CheckpointSave.h"
#include "core/Device.h"
#include "core/boundary/SharedArea.h"

enum { CPT_BASE_MAX = CPT_FILE_NAME_MAX };

/* vm->checkpoint points at cs, the first member. */
struct CheckpointFlow {
   CheckpointState cs;
   Device dev; // "Checkpoint"
   VM *vm;
   uint32_t version;
   char dir[CPT_BASE_MAX];       // "checkpoint.directory"
   char name[CPT_BASE_MAX];      // "checkpoint.cptConfigName"
   char base[CPT_BASE_MAX];      // the file's path without extension
   char writeBase[CPT_BASE_MAX]; // where the save writes before it is renamed
   uint8_t checkpointFlag;       // the saved state is a checkpoint
   uint8_t suspendMark;
   uint8_t suspendFile; // the file in use is ".std"
   uint8_t resumingSuspend;
   uint8_t mappedMemory; // guest memory mapped shared from the file
   uint8_t apm;
   uint8_t powerOffAfterSave;
   uint8_t memoryRestored;        // the "memory" group ran for this resume
   uint8_t resumeDone;            // a pending suspend file was restored or given up
   uint8_t discardSuspend;        // delete the used suspend file at power-off
   uint8_t creatingMemory;        // the monitor start-up asks for guest memory
   uint8_t *memHint;              // where it wants it
   char mappedFrom[CPT_BASE_MAX]; // the suspend file guest memory is mapped from
   uint8_t *mappedBase;           // guest memory mapped from the file
   uint32_t mappedSize;
   uint32_t *callBlock; // while call 326 is served
   CheckpointDescriptor desc[CPT_SEGMENTS];
};

inline CheckpointFlow *
CheckpointFlowOf(CheckpointState *cs)
{
   return reinterpret_cast<CheckpointFlow *>(cs);
}

inline CheckpointFlow *
CheckpointFlowOf(VM *vm)
{
   return vm != nullptr && vm->checkpoint != nullptr ? CheckpointFlowOf(vm->checkpoint) : nullptr;
}

/*
 * Offsets in vcpu[0] that the "cpu" group moves.  The monitor keeps the
 * same bytes (monitor/vmm/VmmCpuState.h); both sides pin them.
 */
enum : uint32_t {
   VCPU_OFF_WORDS = 0,    // word 0 eflags, 1 eip, 2..9 registers, 10..17 selectors
   VCPU_OFF_CONTROL = 96, // the control block
   VCPU_OFF_CR0 = 100,    // CR0, CR2, CR3, CR4, DR0..DR3, 0, 0, 0, DR6, DR7
   VCPU_OFF_APIC = 260,
   VCPU_OFF_FPU = 288,
   VCPU_OFF_HIDDEN = 1184, // 8 x {limit, base, rights, selector}
   VCPU_HIDDEN_RECORD = 16,
   VCPU_OFF_SELSTATE = 1332,
   VCPU_OFF_VTIME = 1336,
};
/* Offsets in the control block. */
enum : uint32_t {
   CTL_EFLAGS = 0,
   CTL_CR = 4,
   CTL_DR = 24,
   CTL_GDTR = 56,
   CTL_IDTR = 64,
   CTL_SMBASE = 72,
   CTL_SYSENTER_CS = 80,
   CTL_SYSENTER_ESP = 88,
   CTL_SYSENTER_EIP = 96,
   CTL_INTR = 104,
   CTL_NMI = 105,
   CTL_SMM = 106,
   CTL_SVCLEVEL = 107,
   CTL_ERROR_CODE = 108,
   CTL_CPL = 112,
   CTL_HOLDOFF = 132,
   CTL_BP_PRESENT = 136,
   CTL_BREAKPOINT = 140,
};
/* Offsets in the floating-point area. */
enum : uint32_t {
   FPU_OFF_FXSTATE = 0,
   FPU_OFF_FSAVE = 512,
   FPU_OFF_ST = 540,
   FPU_OFF_STATUS = 620,
   FPU_OFF_ERROR_FLAGS = 1025,
};
static_assert(offsetof(Vcpu, eflags) == VCPU_OFF_CONTROL + CTL_EFLAGS, "control block");
static_assert(offsetof(Vcpu, cr0) == VCPU_OFF_CONTROL + CTL_CR, "CR0");
static_assert(offsetof(Vcpu, dr6) == VCPU_OFF_CR0 + 4 * 11, "DR6");
static_assert(offsetof(Vcpu, gdtr) == VCPU_OFF_CONTROL + CTL_GDTR, "GDTR");
static_assert(offsetof(Vcpu, idtr) == VCPU_OFF_CONTROL + CTL_IDTR, "IDTR");
static_assert(offsetof(Vcpu, tsc) == VCPU_OFF_VTIME, "virtual TSC");
static_assert(VCPU_OFF_CONTROL + CTL_SMM == 202, "SMM flag");
static_assert(VCPU_OFF_HIDDEN + CPT_SEGMENTS * VCPU_HIDDEN_RECORD <=
                 VCPU_OFF_FPU + FPU_OFF_ERROR_FLAGS,
              "hidden segments before the error flags");

inline uint8_t *
CheckpointVcpu(VM *vm)
{
   return reinterpret_cast<uint8_t *>(vm->vcpu);
}

/* CheckpointSave.cpp */
extern const char CheckpointTag[];
void CheckpointSetSavedState(CheckpointFlow *f);

/* CheckpointResume.cpp */
bool CheckpointRestoreDone(CheckpointFlow *f);
void CheckpointResumeFailed(CheckpointFlow *f);

/* CheckpointSaveFiles.cpp */
/* base + extension into out; false when it does not fit. */
bool CheckpointFilePath(const char *base, bool suspendFile, char *out);
bool CheckpointFileExists(const char *base, bool suspendFile);
/* "<dir>/<name>" into out (CPT_BASE_MAX bytes); false when it does not fit. */
bool CheckpointJoin(char *out, const char *dir, const char *name);
/* Removes a file the save made, never following a symbolic link. */
void CheckpointRemoveOwnFile(const char *path);
/* A readable file whose header and directory lie inside it, every group
 * ends before the file does and every large item of group "memory" is
 * whole; false with a log line and a pending message otherwise. */
bool CheckpointFileIsSound(const char *base, bool suspendFile);
void CheckpointSuspendBase(char *out);

/* CheckpointSaveGroups.cpp */
bool CheckpointCPU(CheckpointState *cs, void *vm);
bool CheckpointMemory(CheckpointState *cs, void *vm);
bool CheckpointVIDE(CheckpointState *cs, void *data);
void CheckpointCopyDescriptors(CheckpointState *cs);
void CheckpointTouchMemory(VM *vm, uint8_t *base, uint32_t pages);

#endif // CORE_CHECKPOINTSAVEINT_H
