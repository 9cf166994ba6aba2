// What the processor offers beyond the build's baseline, asked once. The
// Windows build targets every i686 processor and the native one every
// x86-64 processor, so the vector paths are compiled for their instruction
// sets alone and chosen here at run time.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Functions built once more for the vector instruction sets (SSSE3, AVX2,
// and on i686 SSE2), chosen at run time; the one test of "x86 with GCC's
// target attributes" in the codec.
#define FLT_X86_CLONES 1
#if !defined(__SSE2__)
#define FLT_SSE2_CLONES 1
#endif
#endif

#if defined(__GNUC__)
#define FLT_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define FLT_ALWAYS_INLINE inline
#endif

namespace sgi {

bool CpuHasSse2();
bool CpuHasSsse3();
bool CpuHasAvx2();

#if defined(FLT_TESTING)
// Test-only: the most a test lets the functions use. Every level includes
// the ones below it.
enum class CpuLevel { kPortable, kSse, kAvx2 };
constexpr CpuLevel kCpuEveryLevel[] = {CpuLevel::kAvx2, CpuLevel::kSse, CpuLevel::kPortable};
void CpuLimit(CpuLevel level);
#endif

}  // namespace sgi
