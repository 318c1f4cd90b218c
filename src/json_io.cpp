#include "json_io.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "text.hpp"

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

std::optional<std::int64_t> json_whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      const double number = std::trunc(value.get<double>());
      // 2^63 is exact as a double; anything at or past it does not fit.
      if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::string: {
      const std::string trimmed = text::trim(value.get_ref<const std::string&>());
      std::string_view digits = trimmed;
      // from_chars takes "-" but not "+"; "+-1" must still fail.
      if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
      std::int64_t number = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
      return number;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kestrune
