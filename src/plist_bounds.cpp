#include "plist_bounds.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

constexpr std::string_view kBinaryMagic = "bplist";
constexpr std::size_t kTrailerBytes = 32;

std::string too_deep() {
  return "property list nested deeper than " + std::to_string(MAX_PLIST_DEPTH) + " levels";
}

std::string too_many_values() {
  return "property list expands to more than " + std::to_string(MAX_PLIST_VALUES) + " values";
}

// Big-endian unsigned integer of width bytes at data[at]; the caller checked the bounds.
std::uint64_t read_be(std::string_view data, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// The layout a binary list's last 32 bytes describe.
struct BinaryLayout {
  std::size_t offset_size = 0;
  std::size_t ref_size = 0;
  std::uint64_t object_count = 0;
  std::uint64_t top_object = 0;
  std::size_t offset_table = 0;
};

std::optional<BinaryLayout> binary_layout(std::string_view data) {
  if (data.size() < kBinaryMagic.size() + 2 + kTrailerBytes) return std::nullopt;
  const std::size_t trailer = data.size() - kTrailerBytes;
  BinaryLayout layout{
      .offset_size = static_cast<unsigned char>(data[trailer + 6]),
      .ref_size = static_cast<unsigned char>(data[trailer + 7]),
      .object_count = read_be(data, trailer + 8, 8),
      .top_object = read_be(data, trailer + 16, 8),
  };
  const std::uint64_t table = read_be(data, trailer + 24, 8);
  if (layout.offset_size < 1 || layout.offset_size > 8 || layout.ref_size < 1 ||
      layout.ref_size > 8 || layout.top_object >= layout.object_count || table >= trailer ||
      layout.object_count > (trailer - table) / layout.offset_size)
    return std::nullopt;
  layout.offset_table = static_cast<std::size_t>(table);
  return layout;
}

// The objects a container refers to (a dictionary's keys and values both), in the order the
// parser builds them; nothing for scalars and for containers that do not fit in the data.
std::vector<std::uint64_t> children_of(std::string_view data, const BinaryLayout& layout,
                                       std::uint64_t object) {
  const std::size_t end_of_objects = layout.offset_table;
  const std::uint64_t offset =
      read_be(data, layout.offset_table + object * layout.offset_size, layout.offset_size);
  if (offset >= end_of_objects) return {};
  std::size_t at = static_cast<std::size_t>(offset);
  const auto marker = static_cast<unsigned char>(data[at++]);
  const unsigned type = marker >> 4;
  if (type != 0xA && type != 0xC && type != 0xD) return {};
  std::uint64_t count = marker & 0x0F;
  if (count == 0x0F) {
    // The count follows as an integer object: marker 0x1n, then 2^n bytes.
    if (at >= end_of_objects) return {};
    const auto int_marker = static_cast<unsigned char>(data[at++]);
    if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return {};
    const std::size_t width = std::size_t{1} << (int_marker & 0x0F);
    if (width > end_of_objects - at) return {};
    count = read_be(data, at, width);
    at += width;
  }
  const std::uint64_t refs = type == 0xD ? count * 2 : count;
  if (count > end_of_objects || refs > (end_of_objects - at) / layout.ref_size) return {};
  std::vector<std::uint64_t> children;
  children.reserve(static_cast<std::size_t>(refs));
  for (std::uint64_t i = 0; i < refs; ++i) {
    const std::uint64_t child = read_be(data, at + i * layout.ref_size, layout.ref_size);
    if (child >= layout.object_count) return {};
    children.push_back(child);
  }
  return children;
}

// Walks the object graph the way the parser expands it, every reference counted each time it
// is reached, and gives up as soon as a limit is passed; so the walk itself stays small.
std::optional<std::string> binary_problem(std::string_view data) {
  const std::optional<BinaryLayout> layout = binary_layout(data);
  if (!layout) return std::nullopt;
  std::vector<std::pair<std::uint64_t, int>> pending{{layout->top_object, 1}};
  std::size_t values = 1;
  while (!pending.empty()) {
    const auto [object, depth] = pending.back();
    pending.pop_back();
    const std::vector<std::uint64_t> children = children_of(data, *layout, object);
    if (children.empty()) continue;
    if (depth >= MAX_PLIST_DEPTH) return too_deep();
    values += children.size();
    if (values > MAX_PLIST_VALUES) return too_many_values();
    for (std::uint64_t child : children) pending.emplace_back(child, depth + 1);
  }
  return std::nullopt;
}

// Nesting of XML elements: every open tag that is not closed at once counts one level.
// Comments, processing instructions, declarations and character data nest nothing.
std::optional<std::string> xml_problem(std::string_view data) {
  int depth = 0;
  std::size_t at = 0;
  const auto skip_past = [&](std::string_view end) {
    const std::size_t found = data.find(end, at);
    at = found == std::string_view::npos ? data.size() : found + end.size();
  };
  while ((at = data.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = data.substr(at);
    if (rest.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("<?")) {
      skip_past("?>");
    } else if (rest.starts_with("<!")) {
      skip_past(">");
    } else if (rest.starts_with("</")) {
      --depth;
      skip_past(">");
    } else {
      skip_past(">");
      if (at >= 2 && data[at - 1] == '>' && data[at - 2] != '/' && ++depth > MAX_PLIST_DEPTH)
        return too_deep();
    }
  }
  return std::nullopt;
}

// The text forms newer parsers also take (JSON, OpenStep): brackets outside quoted strings.
std::optional<std::string> bracket_problem(std::string_view data) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (quote != 0) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{' || c == '(') {
      if (++depth > MAX_PLIST_DEPTH) return too_deep();
    } else if (c == ']' || c == '}' || c == ')') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> plist_bounds_problem(std::string_view payload) {
  if (payload.size() > MAX_PLIST_BYTES)
    return "payload larger than " + std::to_string(MAX_PLIST_BYTES >> 20) + " MiB";
  if (payload.starts_with(kBinaryMagic)) return binary_problem(payload);
  // As the parsers tell the text forms apart: XML starts with "<" after blanks and a
  // byte-order mark.
  std::string_view text = payload;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '<') return xml_problem(text);
  return bracket_problem(text);
}

}  // namespace kestrune
