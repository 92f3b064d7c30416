// The inside-a-machine probe and the refusal to power on there.
#include "HostTestSupport.h"
#include "core/host/VMProbe.h"

namespace {

int probes;

uint64_t
RealHostPort(uint32_t *ebx)
{
   probes++;
   *ebx = 0xFFFFFFFF; // an unclaimed port
   return 0xFFFFFFFF;
}

uint64_t
BackdoorAnswers(uint32_t *ebx)
{
   probes++;
   *ebx = BACKDOOR_PROBE_MAGIC;
   return 6;
}

class VMProbeTest : public HostTest {};

TEST_F(VMProbeTest, WithoutThePrivilegeNothingIsExecuted)
{
   probes = 0;
   EXPECT_FALSE(IoplProbe(false, BackdoorAnswers));
   EXPECT_EQ(probes, 0);
   EXPECT_FALSE(IoplProbe(true, RealHostPort));
   EXPECT_TRUE(IoplProbe(true, BackdoorAnswers));
   EXPECT_EQ(probes, 2);
}

TEST_F(VMProbeTest, InitAlwaysSucceedsAndARealHostMayPowerOn)
{
   EXPECT_TRUE(Iopl_Init()); // a refused privilege is a warning, not a failure
   IoplSetInVM(false);
   VM vm = {};
   EXPECT_TRUE(Iopl_PowerOn(&vm));
   EXPECT_FALSE(Msg_Present());
}

TEST_F(VMProbeTest, InsideAMachineEveryPowerOnFails)
{
   IoplSetInVM(true);
   VM vm = {};
   EXPECT_FALSE(Iopl_PowerOn(&vm));
   EXPECT_NE(
      std::string(Msg_GetPending()).find("You may not power on Ostrel in a virtual machine."),
      std::string::npos);
   Msg_Reset();
   EXPECT_FALSE(Iopl_PowerOn(&vm));
   IoplSetInVM(false);
}

} // namespace
