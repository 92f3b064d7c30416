/*
 * Machine.h --
 *
 *    The machine's wiring above the core and the devices: the program's
 *    two module tables and the install call that hands them, with the
 *    devices' hooks, to the core.  The tables are the one visible order in
 *    which components come up at start and at every power-on.
 */
#ifndef MACHINE_MACHINE_H
#define MACHINE_MACHINE_H

#include "core/ModuleTable.h"

extern const ModuleInitTable Machine_InitTable;       // 19 entries
extern const ModulePowerOnTable Machine_PowerOnTable; // 55 entries

/* Gives the core the tables and the device hooks; before Main_Run. */
void Machine_Install(void);

#endif // MACHINE_MACHINE_H
