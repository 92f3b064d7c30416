/*
 * About.h --
 *
 *    Two small modal dialogs of the main window: the About box and the
 *    new-machine chooser shown at start-up when no configuration file
 *    was given.
 */
#ifndef GUI_ABOUT_H
#define GUI_ABOUT_H

#include "gui/GuiX.h"

struct AboutRow {
   const char *name; // null ends the rows
   const char *value;
};

/* Built on the first call with these rows and logo; later calls show
 * the same box.  Returns when the box is closed. */
void GX_AboutBox(Pixmap logo, const AboutRow *rows);

/* False when the user pressed Exit; true after the chosen command ran,
 * or after Cancel. */
bool GX_ChooseNewMachine(void);

#endif // GUI_ABOUT_H
