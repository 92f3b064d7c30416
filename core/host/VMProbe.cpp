/*
 * VMProbe.cpp --
 *
 *    The inside-a-machine probe and the I/O privilege level.
 *
 *    An IN instruction without the I/O privilege faults on a real host,
 *    and a fault taken from an instruction the program chose to run is a
 *    poor test under sanitizers and debuggers.  So the privilege is raised
 *    first; when the host refuses it (an ordinary user), nothing is
 *    executed and the answer is "not inside".  With the privilege the port
 *    is read under the memory-probe guard, and the machine is recognised
 *    by the backdoor's answer to its version command (the magic word
 *    returned in EBX): a real PC's unclaimed port gives all ones.
 */
#include "core/host/VMProbe.h"

#include <sys/io.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "core/Sig.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

bool inVM;

bool
RaiseIopl(void)
{
   if (iopl(3) != 0) {
      Warning("Could not raise the I/O privilege level (%s); direct port access is off.\n",
              strerror(errno));
      return false;
   }
   return true;
}

} // namespace


uint64_t
Host_ProbeBackdoor(uint32_t *ebxOut)
{
   uint32_t eax = BACKDOOR_PROBE_MAGIC, ebx = 0, ecx = BACKDOOR_PROBE_VERSION_CMD;
   uint32_t edx = BACKDOOR_PROBE_PORT;
   __asm__ __volatile__("inl %%dx, %%eax"
                        : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx)
                        :
                        : "memory");
   if (ebxOut != nullptr) {
      *ebxOut = ebx;
   }
   return ((uint64_t)edx << 32) | eax;
}


bool
IoplProbe(bool privileged, uint64_t (*probe)(uint32_t *ebxOut))
{
   if (!privileged) {
      return false;
   }
   uint32_t ebx = 0;
   if (Sig_ProbeBegin(sigsetjmp(*Sig_ProbeJmpBuf(), 1)) != 0) {
      return false;
   }
   probe(&ebx);
   Sig_ProbeEnd();
   return ebx == BACKDOOR_PROBE_MAGIC;
}


bool
Iopl_Init(void)
{
   inVM = IoplProbe(RaiseIopl(), Host_ProbeBackdoor);
   return true;
}


bool
Iopl_InVM(void)
{
   return inVM;
}


void
IoplSetInVM(bool value)
{
   inVM = value;
}


bool
Iopl_PowerOn(VM *)
{
   if (inVM) {
      Msg_Append("msg.iopl.invm", "You may not power on Ostrel in a virtual machine.\n");
      return false;
   }
   return true;
}
