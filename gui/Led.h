/*
 * Led.h --
 *
 *    The device activity indicator record and the status-bar side that
 *    draws it.  The devices' calls (Led_Create, Led_Activity,
 *    Led_SetConnected) are declared in core/GuiServices.h.
 */
#ifndef GUI_LED_H
#define GUI_LED_H

#include "gui/GuiX.h"

#include <cstdint>

#include "core/GuiServices.h"

struct Led {
   char *name;
   char *label;
   int kind;           // LedKind: selects the pictures
   int state;          // LED_OFF, LED_ON, LED_DISCONNECTED
   int shownState;     // the state last drawn, -1 before the first
   uint16_t threshold; // reports per period that light it; 0: every report
   uint16_t count;     // reports in the current period
   Led *next;
};

/* Kinds 0 to 7 have pictures; three states each. */
enum { LED_KINDS = 8, LED_STATES = 3 };

Led *Led_First(void);
void Led_Refresh(void *data); // the 100 ms poll
void Led_Destroy(Led *led);
void Led_DestroyAll(void);

/* The status bar: colours, font and pictures at start-up, one label per
 * indicator (as many as the machine has), drawn by state. */
void GX_InitLedBar(void);
void GX_AddLed(Led *led);
void GX_UpdateLed(Led *led);
void GX_RemoveLed(Led *led);
/* Destroys the indicator row of the status bar (machine gone). */
void GX_DestroyLedRow(void);
/* What an indicator's label shows now: its picture index (kind * 3 +
 * state column) or, without pictures, its colours; for tests. */
bool GX_LedShown(const Led *led, bool *iconic, Pixel *background, Pixmap *picture);

#endif // GUI_LED_H
