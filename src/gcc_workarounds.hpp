#pragma once

// GCC 12 at -O3 reports an overlapping copy in `"literal" + std::string` that cannot happen
// (GCC bug 105329, fixed in GCC 13): "__builtin_memcpy accessing 9223372036854775810 or more
// bytes ... may overlap [-Wrestrict]". Put these two around the one statement that draws it,
// so that every other -Wrestrict finding still counts.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#define KESTRUNE_GCC_BUG_105329_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KESTRUNE_GCC_BUG_105329_END _Pragma("GCC diagnostic pop")
#else
#define KESTRUNE_GCC_BUG_105329_BEGIN
#define KESTRUNE_GCC_BUG_105329_END
#endif
