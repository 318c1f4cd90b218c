#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The two JSON forms the product writes, both with non-ASCII characters as they are.
namespace kestrune {

// Objects keep the order their keys were added in, as documents and replies require.
using Json = nlohmann::ordered_json;

// Files: two-space indent, ": " after keys, no final newline.
std::string to_pretty_json(const Json& value);
// HTTP replies: one line, ", " between items and ": " after keys.
std::string to_compact_json(const Json& value);
// Truth of a JSON value: false, null, 0, "", [] and {} are false, all else true.
bool json_truthy(const Json& value);
// A whole number read leniently, as hand-edited files deserve: an integer, a number with its
// fraction cut off, or decimal text with blanks and a sign ("+-1" is none). Nothing for
// booleans, null, structures, and values beyond 64 bits.
std::optional<std::int64_t> json_whole_number(const Json& value);

}  // namespace kestrune
