/*
 * DeviceHarness.h --
 *
 *    A fake machine for device tests: the core's boundary powered on
 *    (monitor loop, poll, shared area, actions, physical memory, port
 *    space) over a guest memory buffer, with controllable virtual and
 *    real clocks, a scripted monitor that forwards port accesses, and
 *    recorders for interrupt lines, monitor actions and posted messages.
 */
#ifndef TESTS_DEVICES_DEVICEHARNESS_H
#define TESTS_DEVICES_DEVICEHARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/MonitorAction.h"
#include "core/VM.h"

enum {
   HARNESS_MHZ = 100,
   HARNESS_RAM_PAGES = 512, // 2 MB of guest memory
};

struct PostedMsg {
   int severity;
   std::string key, text;
};

class DeviceTest : public ::testing::Test {
public:
   void SetUp() override;
   void TearDown() override;

   /* Guest port access through the monitor's port call; answers the value
    * (for an IN) as the monitor hands it back. */
   uint32_t In(uint16_t port, uint32_t size = 1);
   void Out(uint16_t port, uint32_t value, uint32_t size = 1);
   bool PortClaimed(uint16_t port);
   /* The monitor returns with a call whose argument words start at word 1. */
   void MonitorCall(int call, std::vector<uint32_t> args);
   /* Powers the fake machine off (device power-off callbacks run) and on
    * again; the caller powers its devices on again.  A reset cycle is
    * the one a guest's reboot makes. */
   void PowerOff(bool reset = false);
   void PowerCycle(bool reset = false);

   /* Clocks: virtual time moves the virtual processor's TSC; real time
    * moves the host clock and the host TSC together. */
   void AdvanceVirtual(uint64_t us);
   void AdvanceReal(uint64_t us);
   void
   AdvanceBoth(uint64_t us)
   {
      AdvanceVirtual(us);
      AdvanceReal(us);
   }
   /* Runs due poll callbacks at the current clocks. */
   void RunPoll();

   /* Monitor actions posted since the last call (the queue is emptied). */
   std::vector<MonitorAction> TakeActions();
   int CountActions(uint32_t code); // takes the actions too
   /* Interrupt line levels after the recorded line actions. */
   bool Line(int line);
   int Raises(int line); // raise edges seen since the last reset
   void ResetLines();

   /* One checkpoint round trip of the group through a file: save with
    * the callback, then reset the state (the caller's lambda), then
    * restore with the callback. */
   bool SaveGroup(const char *group, bool (*cb)(CheckpointState *, void *), void *data);
   bool RestoreGroup(const char *group, bool (*cb)(CheckpointState *, void *), void *data);

   /*
    * The whole-record round trip: fills every listed field with bytes of
    * its own (no two fields alike), saves the group, clears the fields as
    * a fresh device has them, restores, and answers the names of the
    * fields that did not come back whole.  A field that the save routine
    * forgets is named here, whether or not a test ever set it.
    */
   struct RecordField {
      std::string name;
      void *at;
      size_t size;
   };
   std::vector<std::string> RoundTripFields(const char *group,
                                            bool (*cb)(CheckpointState *, void *), void *data,
                                            const std::vector<RecordField> &fields);

   VM *vm = nullptr;
   std::vector<uint8_t> guestMem;
   std::vector<PostedMsg> posts;
   std::vector<MonitorAction> allActions;
   uint32_t lineState = 0;
   int raiseCount[32] = {};
   std::string cptBase;

   static uint64_t realUs, hostTsc;
   static int questionAnswer; // what every question of the message layer answers

   void Drain();
};

#endif
