#pragma once
// The factor by which a test's bound on a running time grows in this build: sanitizer and fuzzing
// builds instrument every memory access (ThreadSanitizer every synchronisation too) and run the
// same work several times slower.

namespace test_support {

#ifdef QUENDRA_TIME_SCALE
inline constexpr double kTimeScale = QUENDRA_TIME_SCALE;
#else
inline constexpr double kTimeScale = 1.0;
#endif

}  // namespace test_support
