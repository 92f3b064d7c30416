/*
 * main.cpp --
 *
 *    The ostrel program.  The monitor it runs is the image it carries in
 *    its own file, entered through the driver stand-in.  A build with the
 *    address sanitizer cannot map the monitor's window (the sanitizer
 *    keeps every address from 2 GB to far above 4 GB for itself), so it
 *    runs the same monitor linked into the program.
 */
#include "core/host/KymonImage.h"
#include "core/Main.h"
#include "core/images/MonitorLinked.h"
#include "machine/Machine.h"

int
main(int argc, char **argv)
{
#if defined(__SANITIZE_ADDRESS__)
   MonitorLinked_Install();
#else
   KymonImage_Install();
#endif
   Machine_Install();
   return Main_Run(argc, argv);
}
