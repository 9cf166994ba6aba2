// What the processor offers beyond the build's baseline, asked once. The
// Windows build targets every i686 processor, so its vector paths are
// compiled for their instruction sets alone and chosen here at run time;
// an x86-64 build has SSE2 in its baseline.
#pragma once

#if defined(__GNUC__) && defined(__i386__) && !defined(__SSE2__)
// Functions built twice, once for the baseline and once with SSE2.
#define FLT_SSE2_CLONES 1
#endif

#if defined(__GNUC__)
#define FLT_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define FLT_ALWAYS_INLINE inline
#endif

bool FltCpuHasSse2();
bool FltCpuHasSsse3();

#if defined(FLT_TESTING)
// Test-only: false makes every function take its portable path even where
// the processor has more.
void FltCpuUseVectors(bool use);
#endif
