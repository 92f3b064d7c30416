/*
 * main.cpp --
 *
 *    The ostrel program.  The monitor it runs is the image it carries in
 *    its own file, entered through the driver stand-in.
 */
#include "core/KymonImage.h"
#include "core/Main.h"

int
main(int argc, char **argv)
{
   KymonImage_Install();
   return Main_Run(argc, argv);
}
