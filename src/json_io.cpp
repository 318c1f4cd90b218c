#include "json_io.hpp"

namespace kestrune {
namespace {

// Text that is not valid UTF-8 is written with U+FFFD rather than failing the whole reply.
constexpr auto kOnBadUtf8 = Json::error_handler_t::replace;

void write_compact(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', false, kOnBadUtf8);
      out += ": ";
      write_compact(item, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_compact(item, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, kOnBadUtf8);
  }
}

}  // namespace

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, kOnBadUtf8); }

std::string to_compact_json(const Json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return true;
}

}  // namespace kestrune
