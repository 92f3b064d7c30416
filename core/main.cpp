/*
 * main.cpp --
 *
 *    The ostrel program.
 */
#include "core/Main.h"

int
main(int argc, char **argv)
{
   return Main_Run(argc, argv);
}
