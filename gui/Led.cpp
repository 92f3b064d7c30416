/*
 * Led.cpp --
 *
 *    Device activity indicators: each device's state follows its
 *    activity and connection at the cost of a few field updates; the
 *    100 ms refresh draws the indicators whose state changed (LedBar.cpp
 *    holds their widgets).
 */
#include "gui/GuiX.h"
#include "gui/Led.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/Poll.h"
#include "gui/GuiWindow.h"

namespace {

const int kNotShown = -1;
const uint32_t kRefreshUs = 100000;

Led *leds;


void
LedFree(Led *l)
{
   free(l->name);
   free(l->label);
   free(l);
}

} // namespace


Led *
Led_First(void)
{
   return leds;
}


void
Led_Refresh(void *)
{
   bool drawn = false;
   for (Led *l = leds; l != nullptr; l = l->next) {
      if (l->state != l->shownState) {
         GX_UpdateLed(l);
         l->shownState = l->state;
         drawn = true;
      }
      // A counted indicator stays lit for one period, then goes off
      // unless new activity reaches its threshold again.
      if (l->count != 0) {
         l->count = 0;
         if (l->state != LED_DISCONNECTED) {
            l->state = LED_OFF;
         }
      }
   }
   if (drawn) {
      GX_FlushDisplay();
   }
}


bool
Led_PowerOn(VM *vm)
{
   Poll_Callback(vm, Led_Refresh, nullptr, POLL_REALTIME_PERIODIC, kRefreshUs, nullptr);
   return true;
}


bool
Led_Init(void)
{
   while (leds != nullptr) {
      Led *l = leds;
      leds = l->next;
      LedFree(l);
   }
   GX_InitLedBar();
   return true;
}


Led *
Led_Create(const char *name, const char *label, int kind, uint16_t threshold)
{
   Led *l = static_cast<Led *>(calloc(1, sizeof *l));

   if (l == nullptr) {
      return nullptr;
   }
   l->name = strdup(name);
   l->label = strdup(label);
   if (l->name == nullptr || l->label == nullptr) {
      LedFree(l);
      return nullptr;
   }
   l->kind = kind;
   l->threshold = threshold;
   l->shownState = kNotShown;
   l->next = leds;
   leds = l;
   GX_AddLed(l);
   return l;
}


void
Led_Activity(Led *led, bool on)
{
   if (led == nullptr || led->state == LED_DISCONNECTED) {
      return;
   }
   if (led->threshold == 0) {
      led->state = on ? LED_ON : LED_OFF;
      return;
   }
   if (on) {
      if (led->count < UINT16_MAX) {
         led->count++;
      }
      if (led->count >= led->threshold) {
         led->state = LED_ON;
      }
   } else if (led->count < led->threshold) {
      led->state = LED_OFF;
   }
}


void
Led_SetConnected(Led *led, bool connected)
{
   if (led != nullptr) {
      led->state = connected ? LED_OFF : LED_DISCONNECTED;
   }
}


int
Led_GetState(const Led *led)
{
   return led != nullptr ? led->state : LED_OFF;
}


void
Led_Destroy(Led *led)
{
   Led **link = &leds;
   while (*link != nullptr && *link != led) {
      link = &(*link)->next;
   }
   if (*link == nullptr) {
      return; // not ours
   }
   *link = led->next;
   GX_RemoveLed(led);
   LedFree(led);
}


void
Led_DestroyAll(void)
{
   while (leds != nullptr) {
      Led_Destroy(leds);
   }
}
