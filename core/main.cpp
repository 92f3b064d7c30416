/*
 * main.cpp --
 *
 *    The ostrel program.
 */
#include "core/Main.h"
#include "core/MonitorLinked.h"

int
main(int argc, char **argv)
{
   MonitorLinked_Install();
   return Main_Run(argc, argv);
}
