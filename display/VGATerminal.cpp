/*
 * VGATerminal.cpp --
 *
 *    The text-terminal back end of the VGA device.
 */
#include "display/VGA.h"

const VGABackend VGATerm_Backend = {};
