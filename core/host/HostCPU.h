/*
 * HostCPU.h --
 *
 *    Host processor identification: the CPUID facts read at start, the
 *    vendor and feature flags word handed to the monitor, the power-on
 *    checks, and the host processor's speed.
 */
#ifndef CORE_HOSTCPU_H
#define CORE_HOSTCPU_H

#include <cstdint>

#include "core/VM.h"

enum CPUIDHostFlag : uint32_t {
   CPUID_FLAG_INTEL = 0x1,
   CPUID_FLAG_AMD = 0x2,
   CPUID_FLAG_CYRIX = 0x4,
   CPUID_FLAG_OTHER = 0x80,
   CPUID_FLAG_UNKNOWN_FEAT = 0x100,
   CPUID_FLAG_INTEL_FXSAVE = 0x200,
   CPUID_FLAG_INTEL_SIMD = 0x400,
};

enum : uint32_t {
   CPUID_KNOWN_FEATURES = 0x0387FFFFu,
   CPUID_UNKNOWN_FEATURES = 0xFC780000u,
   CPUID_FEATURE_TSC = 1u << 4,
   CPUID_FEATURE_FXSR = 1u << 24,
   CPUID_FEATURE_SSE = 1u << 25,
};

/* Host facts as read from CPUID (tests fill their own). */
struct CPUIDFacts {
   uint32_t maxLeaf;
   char vendor[13];
   uint32_t version;
   uint32_t features;
};

bool CPUID_Init(void);
bool CPUID_PowerOn(VM *vm);
uint32_t CPUID_HostFlags(VM *vm);
void CPUIDQuery(uint32_t leaf, uint32_t regs[4], uint32_t subLeaf);
uint32_t CPUIDFxsaveBug(void *data, uint32_t *block);

/* The flags word for given facts (without the unknown-feature bit). */
uint32_t CPUIDComputeFlags(const CPUIDFacts *facts);
/* Replaces the facts read at start (tests). */
void CPUIDSetFacts(const CPUIDFacts *facts);
/* The power-on checks for given facts and speed; false fails the power-on. */
bool CPUIDCheck(VM *vm, uint32_t mhz);

/* Host processor speed in MHz: a short TSC calibration against the
 * monotonic clock, else /proc/cpuinfo's "cpu MHz"; measured once. */
uint32_t CPUID_EstimateMHz(void);
/* The first "cpu MHz" of cpuinfo-formatted text, 0 when absent. */
uint32_t CPUIDParseMHz(const char *text);

#endif // CORE_HOSTCPU_H
