/*
 * VGAInt.h --
 *
 *    What the units of the user-level VGA device share: the back-end
 *    list, the update tick and the rendering of the changed box.
 */
#ifndef DISPLAY_VGAINT_H
#define DISPLAY_VGAINT_H

#include "display/vga/VGA.h"

int VGABackendCount(void);
const VGABackend *VGABackendAt(int i);

/* The 10 ms poll callback; data is the VGADevice. */
void VGAUpdateTick(void *data);
/* Renders the changed box (clipped) through the back ends; FALSE when a
 * graphics back end failed. */
bool VGARenderBox(VGAShared *b);

#endif // DISPLAY_VGAINT_H
