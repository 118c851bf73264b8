#pragma once
// Narrow silencers for false diagnostics of a compiler, each put around the one statement where the
// fault shows, never around a file or a target: the warning stays on everywhere else.

#if defined(__GNUC__) && !defined(__clang__)

/// GCC 12 (bugs 105651 and 105329): once optimised (-O3, the release build), the inlined
/// std::string::_M_replace behind `"text" + std::string&&` (an insert at the front, bug 105651) and
/// behind assigning a one-character literal (`s = "/"`, bug 105329) is reported as a memcpy whose
/// source and target may overlap by some 2^63 bytes (-Wrestrict). They never do: that memcpy runs
/// only once the string code has found the source outside the string's own buffer.
#define QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define QUENDRA_GCC12_STRING_RESTRICT_BUG_END _Pragma("GCC diagnostic pop")

#else

#define QUENDRA_GCC12_STRING_RESTRICT_BUG_BEGIN
#define QUENDRA_GCC12_STRING_RESTRICT_BUG_END

#endif
