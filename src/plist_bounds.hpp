#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Limits a property list must keep before it is handed to the property-list parser. The
// parser builds every value a binary list refers to, as often as it is referred to, and
// recurses into nested values: a few hundred hostile bytes expand to gigabytes, and deep
// nesting overflows the stack.
namespace kestrune {

// Far above any real notification payload (a few kilobytes, a handful of levels, a few
// dozen values).
inline constexpr std::size_t MAX_PLIST_BYTES = std::size_t{1} << 20;
inline constexpr int MAX_PLIST_DEPTH = 64;
inline constexpr std::size_t MAX_PLIST_VALUES = 50'000;

// Why the payload exceeds a limit, in one line; nothing when it stays within them. A
// payload too damaged to measure passes: the parser then rejects it itself.
std::optional<std::string> plist_bounds_problem(std::string_view payload);

}  // namespace kestrune
