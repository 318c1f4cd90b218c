#pragma once

#include <nlohmann/json.hpp>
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

}  // namespace kestrune
