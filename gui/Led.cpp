/*
 * Led.cpp --
 *
 *    Device activity indicators as plain records: each device's state
 *    follows its activity and connection.  The indicator row of the
 *    status bar draws them once it exists.
 */
#include "gui/GuiX.h"
#include "core/GuiServices.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/Poll.h"

struct Led {
   char *name;
   char *label;
   int kind;
   int state;
   uint16_t threshold;
   uint16_t count;
   Led *next;
};

namespace {

Led *leds;

} // namespace


/* The indicators' refresh: nothing is drawn yet. */
static void
LedRefresh(void *)
{
}


bool
Led_PowerOn(VM *vm)
{
   Poll_Callback(vm, LedRefresh, nullptr, POLL_REALTIME_PERIODIC, 100000, nullptr);
   return true;
}


bool
Led_Init(void)
{
   while (leds != nullptr) {
      Led *l = leds;
      leds = l->next;
      free(l->name);
      free(l->label);
      free(l);
   }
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
      free(l->name);
      free(l->label);
      free(l);
      return nullptr;
   }
   l->kind = kind;
   l->threshold = threshold;
   l->next = leds;
   leds = l;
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
