// The program with the monitor linked in rather than entered as the
// carried image: the same machine, with the monitor's symbols visible to
// a debugger and its code under the sanitizers of the build.
#include "core/Main.h"
#include "core/images/MonitorLinked.h"
#include "machine/Machine.h"

int
main(int argc, char **argv)
{
   MonitorLinked_Install();
   Machine_Install();
   return Main_Run(argc, argv);
}
