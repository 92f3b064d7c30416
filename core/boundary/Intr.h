/*
 * Intr.h --
 *
 *    Interrupt lines 0 to 31: every change between two guest entries
 *    lands in one queued action 402 of lower and raise masks.
 */
#ifndef CORE_INTR_H
#define CORE_INTR_H

#include "core/VM.h"

enum { INTR_LINES = 32 };

/* Raises or lowers one line; the last change of a line wins. */
void Intr_SetLine(VM *vm, int line, bool raise);

#endif // CORE_INTR_H
