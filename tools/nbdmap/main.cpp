/*
 * main.cpp -- ostrel-nbdmap's entry point.
 */
#include "tools/nbdmap/NbdMap.h"

int
main(int argc, char **argv)
{
   return NbdMap_Main(argc, argv);
}
