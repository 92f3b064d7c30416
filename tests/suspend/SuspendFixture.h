/*
 * SuspendFixture.h --
 *
 *    A machine powered on with the boundary's components, a fake guest
 *    memory, the "VIDE" block and the checkpoint entries, in a scratch
 *    directory; the scripted monitor drives call 326.
 */
#ifndef TESTS_SUSPEND_SUSPENDFIXTURE_H
#define TESTS_SUSPEND_SUSPENDFIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeMonitor.h"
#include "TestSupport.h"
#include "core/suspend/CheckpointSave.h"
#include "core/VM.h"

class SuspendTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;

   /* Powers on with the fixture's table; the machine or null. */
   VM *PowerOnMachine(bool reset = false);
   void PowerOffMachine();
   /* The monitor's part of a suspend to disk (sub-codes 7, then 3) or
    * of a checkpoint (2, then 3). */
   void Save(uint32_t firstSubCode);
   /* Sub-codes the monitor makes after a restore (6, then 4). */
   void AfterRestore();

   bool Posted(const std::string &key) const;
   bool PostedText(const std::string &text) const;
   std::string
   Path(const std::string &name) const
   {
      return dir_ + "/" + name;
   }
   std::vector<uint8_t> ReadFile(const std::string &name) const;
   void WriteFile(const std::string &name, const std::vector<uint8_t> &bytes) const;

   uint8_t *
   Vcpu()
   {
      return reinterpret_cast<uint8_t *>(vm->vcpu);
   }

   VM *vm = nullptr;
   FakeMonitor monitor;
   MsgCapture *msgs = nullptr;
   std::string dir_;
   std::string oldCwd_;
   uint32_t descriptors[24] = {};
   uint32_t hostFlags = 0x200; // with FXSAVE
};

extern std::vector<uint8_t> *gSuspendGuestMem;
extern uint32_t gSuspendHostFlags;
extern bool gSuspendMapMemory; // power-on maps guest memory through the restore
extern bool gSuspendFailGroup; // the "devices" group fails to restore
extern bool gSuspendDisks;     // ide0:0 is a hard disk with its slave
extern size_t gSuspendPages;   // guest memory of the next SetUp

#endif
