/*
 * DMA.h --
 *
 *    The two 8237 DMA controllers with the EISA extensions: channels 0-3
 *    (8-bit) and 4-7 (16-bit, 4 is the cascade).  The registers are kept
 *    here; devices ask a channel for its transfer, report what they
 *    moved, and may stream a channel's count at a fixed byte rate.  No
 *    bytes move here.
 */
#ifndef DEVICES_PLATFORM_DMA_H
#define DEVICES_PLATFORM_DMA_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/boundary/Poll.h"

enum { DMA_CHANNELS = 8, DMA_CONTROLLERS = 2 };

enum DMATransferType { DMA_VERIFY = 0, DMA_WRITE_MEMORY = 1, DMA_READ_MEMORY = 2, DMA_INVALID = 3 };

typedef void (*DMAUnmaskFn)(int channel, void *data);

struct DMAChannel;

struct DMAController {
   uint8_t number;
   uint8_t status;
   uint8_t command;
   uint8_t flipFlop;
   uint8_t temporary;
   DMAChannel *channels[4];
};

struct DMAChannel {
   uint8_t number;
   uint32_t address;    // CAR
   uint32_t count;      // CCR
   uint32_t baseCount;  // savedCCR
   uint32_t timedCount; // timedCCR
   uint8_t request;
   uint8_t mask;
   uint8_t mode;
   uint8_t extendedMode;
   uint8_t chainingMode;
   uint32_t stop;
   DMAController *controller;
   DMAUnmaskFn unmask;
   void *unmaskData;
   int64_t transferStart;
   uint32_t rate;
   CatchupClock *clock;
};

struct DMADevice {
   Device hdr;
   VM *vm;
   uint8_t chainIntStatus;
   uint8_t chainStatus;
   uint8_t tcActionStatus;
   DMAController ctrl[DMA_CONTROLLERS];
   DMAChannel ch[DMA_CHANNELS];
};

bool DMA_PowerOn(VM *vm);
bool DMA_Checkpoint(CheckpointState *cs, Device *dev);
int DMA_GetTransfer(DMADevice *dma, int channel, uint32_t *address, uint32_t *count);
void DMA_Advance(DMADevice *dma, int channel, uint32_t bytes);
void DMA_OnUnmask(DMADevice *dma, int channel, DMAUnmaskFn routine, void *data);
void DMA_SetChannelRate(DMADevice *dma, int channel, uint32_t rate, CatchupClock *clock);
void DMA_SetTransferStart(DMADevice *dma, int channel, uint32_t bytes);

#endif // DEVICES_PLATFORM_DMA_H
