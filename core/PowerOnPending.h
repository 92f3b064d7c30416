/*
 * PowerOnPending.h --
 *
 *    Stand-ins for components that are not built yet.  Each table entry
 *    or call that needs such a component points at one of these; when the
 *    component lands, its real function replaces the stand-in at the one
 *    place that names it, and the stand-in is deleted.
 */
#ifndef CORE_POWERONPENDING_H
#define CORE_POWERONPENDING_H

#include <cstdint>

#include "core/VM.h"

/* Calls into components not built yet. */

/* Runs instead of the monitor loop while no monitor driver is installed:
 * tells the user and asks for power-off. */
void Pending_MonitorLoopRun(VM *vm);

#endif // CORE_POWERONPENDING_H
