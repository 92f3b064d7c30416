/*
 * Dlg.h --
 *
 *    The dialog catalog: message ids tied to default texts and to a named
 *    set of buttons, so that callers post, ask or hint by id alone.
 */
#ifndef CORE_DLG_H
#define CORE_DLG_H

#include "lib/msg/Common.h"
#include "lib/msg/Msg.h"

enum { DLG_MAX_BUTTONS = 4, DLG_TEXT_SIZE = 4096 };

struct DlgButtonSet;
struct DlgMessage;

bool Dlg_Init(void);
void Dlg_BuildCatalog(void);
void Dlg_Clear(void);

void DlgAddButton(const char *set, const char *key, const char *label);
void DlgAddMessage(const char *id, const char *text, const char *set);
const DlgMessage *DlgFindMessage(const char *id);
const DlgButtonSet *DlgFindButtonSet(const char *name);
/* The set's pairs ended by a null key, or null for an unknown set. */
const MsgButtonList *DlgButtonSetList(const DlgButtonSet *set);
int DlgButtonSetCount(const DlgButtonSet *set);

void Dlg_Post(MsgSeverity severity, const char *id, ...);
int Dlg_Question(const char *setName, const char *id, ...);
bool Dlg_IsButton(int index, const char *id, const char *label);
int Dlg_Hint(bool defaultShown, const char *id, ...);

#endif // CORE_DLG_H
