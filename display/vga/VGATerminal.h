/*
 * VGATerminal.h --
 *
 *    The text-terminal back end of the VGA device (VGATerm_Backend, the
 *    third back end): mirrors the guest's text screen on the terminal
 *    ostrel was started from with cursor-positioning sequences when
 *    vga.term.enableOutput is set, and types the characters read from
 *    that terminal into the guest when vga.term.enableInput is set (both
 *    off by default; each call follows their current values).
 */
#ifndef DISPLAY_VGATERMINAL_H
#define DISPLAY_VGATERMINAL_H

#include <cstdint>
#include <cstdio>

#include "core/VM.h"

/* Where the keys typed on the terminal go: a raw set-1 byte sequence of
 * one character (modifier makes, the key's make and break, modifier
 * breaks).  Null: the machine's keyboard controller. */
typedef void (*VGATermKeySink)(VM *vm, const uint8_t *bytes, int count);
void VGATerm_SetKeySink(VGATermKeySink sink);

/* The terminal's descriptors (tests); (0, stdout) by default. */
void VGATerm_SetStreams(int inFd, FILE *out);

#endif // DISPLAY_VGATERMINAL_H
