/*
 * ModuleTable.h --
 *
 *    The two module tables that bring every component up and down: the
 *    init table run once at start and the power-on table run at every
 *    power-on.  Every init and power-on function answers true on success.
 *
 *    The runners take the table as a parameter so that tests can run
 *    substituted tables.  The program's own tables are defined by the
 *    machine's wiring (machine/Machine.h), which hands them over with
 *    ModuleTable_SetProgramTables before anything runs.
 */
#ifndef CORE_MODULETABLE_H
#define CORE_MODULETABLE_H

#include <cstddef>

#include "core/VM.h"

typedef bool (*ModuleInitFunc)(void);
typedef void (*ModuleExitFunc)(void);
typedef bool (*ModulePowerOnFunc)(VM *vm);

struct ModuleInitEntry {
   ModuleInitFunc init; // null: skipped, counts as success
   ModuleExitFunc exit; // may be null
};

struct ModulePowerOnEntry {
   ModulePowerOnFunc powerOn; // null: skipped, counts as success
};

struct ModuleInitTable {
   const ModuleInitEntry *entries;
   size_t count;
};

struct ModulePowerOnTable {
   const ModulePowerOnEntry *entries;
   size_t count;
};

void ModuleTable_SetProgramTables(const ModuleInitTable *init, const ModulePowerOnTable *powerOn);

/* Runners over a given table. */
bool ModuleTable_RunInit(const ModuleInitTable *table);
void ModuleTable_RunExit(const ModuleInitTable *table);
bool ModuleTable_RunPowerOn(const ModulePowerOnTable *table, VM *vm);

/* The same over the program's tables (init and power-on fail without them). */
bool ModuleTable_Init(void);
void ModuleTable_Exit(void);
bool ModuleTable_PowerOn(VM *vm);

#endif // CORE_MODULETABLE_H
