#include "plist_bounds.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

void append_be(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A binary property list written by hand, so that it can say what no writer would: objects
// referred to many times, or nested without end. objects[0] is the top object.
struct BinaryPlist {
  std::size_t ref_size = 1;
  std::vector<std::string> objects;

  std::string container(unsigned type, const std::vector<std::uint64_t>& refs,
                        std::size_t count) const {
    std::string out;
    if (count < 15) {
      out += static_cast<char>((type << 4) | count);
    } else {
      out += static_cast<char>((type << 4) | 0x0F);
      out += static_cast<char>(0x13);
      append_be(out, count, 8);
    }
    for (std::uint64_t ref : refs) append_be(out, ref, ref_size);
    return out;
  }
  std::uint64_t add_array(const std::vector<std::uint64_t>& refs) {
    objects.push_back(container(0xA, refs, refs.size()));
    return objects.size() - 1;
  }
  std::uint64_t add_dict(const std::vector<std::uint64_t>& keys,
                         const std::vector<std::uint64_t>& values) {
    std::vector<std::uint64_t> refs = keys;
    refs.insert(refs.end(), values.begin(), values.end());
    objects.push_back(container(0xD, refs, keys.size()));
    return objects.size() - 1;
  }
  std::uint64_t add_text(const std::string& text) {
    objects.push_back(std::string(1, static_cast<char>(0x50 | text.size())) + text);
    return objects.size() - 1;
  }

  std::string bytes() const {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
      offsets.push_back(out.size());
      out += object;
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) append_be(out, offset, 4);
    out += std::string(6, '\0');
    out += static_cast<char>(4);
    out += static_cast<char>(ref_size);
    append_be(out, objects.size(), 8);
    append_be(out, 0, 8);
    append_be(out, table, 8);
    return out;
  }
};

// levels arrays, each holding two references to the next one; the last holds one text. The
// parser builds 2^levels copies of the text.
std::string shared_reference_list(int levels) {
  BinaryPlist list;
  for (int i = 0; i < levels; ++i) {
    const auto next = static_cast<std::uint64_t>(i + 1);
    list.add_array({next, next});
  }
  list.add_text("x");
  return list.bytes();
}

// levels arrays, each holding the next; the innermost holds one text.
std::string nested_binary_list(int levels) {
  BinaryPlist list;
  list.ref_size = 4;
  for (int i = 0; i < levels; ++i) list.add_array({static_cast<std::uint64_t>(i + 1)});
  list.add_text("x");
  return list.bytes();
}

std::string nested_xml_list(int levels) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- <array> -->\n<plist>";
  for (int i = 0; i < levels; ++i) xml += "<array>";
  xml += "<string>x</string><true/>";
  for (int i = 0; i < levels; ++i) xml += "</array>";
  return xml + "</plist>";
}

// How many values the real parser builds, or nothing when it refuses the payload.
std::optional<std::size_t> parsed_values(const std::string& payload) {
  plist_t root = nullptr;
  plist_from_bin(payload.data(), static_cast<std::uint32_t>(payload.size()), &root);
  if (!root) return std::nullopt;
  std::size_t count = 0;
  std::vector<plist_t> pending{root};
  while (!pending.empty()) {
    plist_t node = pending.back();
    pending.pop_back();
    ++count;
    if (plist_get_node_type(node) != PLIST_ARRAY) continue;
    for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
      pending.push_back(plist_array_get_item(node, i));
  }
  plist_free(root);
  return count;
}

TEST(PlistBounds, SharedReferencesCountEachTimeTheyAreReached) {
  // The hand-built list is what the parser reads: ten levels expand to 2^11 - 1 values.
  const std::string small = shared_reference_list(10);
  EXPECT_EQ(plist_bounds_problem(small), std::nullopt);
  EXPECT_EQ(parsed_values(small), 2047u);

  // A few hundred bytes that the parser would expand to gigabytes are refused at once.
  const std::string bomb = shared_reference_list(30);
  EXPECT_LT(bomb.size(), 500u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plist_bounds_problem(bomb), "property list expands to more than 50000 values");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A dictionary's keys are built too: 30,000 entries are 60,000 values.
  BinaryPlist wide;
  wide.add_dict(std::vector<std::uint64_t>(30'000, 1), std::vector<std::uint64_t>(30'000, 2));
  wide.add_text("k");
  wide.add_text("v");
  EXPECT_EQ(plist_bounds_problem(wide.bytes()), "property list expands to more than 50000 values");
}

TEST(PlistBounds, NestingIsCappedInEveryForm) {
  struct Case {
    const char* title;
    std::string payload;
    bool refused;
  };
  const Case kCases[] = {
      {"binary, 63 arrays", nested_binary_list(63), false},
      {"binary, 64 arrays", nested_binary_list(64), true},
      {"binary, 100000 arrays", nested_binary_list(100'000), true},
      {"xml, 20 arrays", nested_xml_list(20), false},
      {"xml, 100 arrays", nested_xml_list(100), true},
      {"xml, 60000 arrays", nested_xml_list(60'000), true},
      {"xml after a byte-order mark", "\xEF\xBB\xBF  " + nested_xml_list(100), true},
      {"json, 100 arrays", std::string(100, '[') + std::string(100, ']'), true},
      {"json, brackets inside text", "[\"" + std::string(100, '[') + "\\\"\"]", false},
      {"openstep, 100 dictionaries", std::string(100, '{') + std::string(100, '}'), true},
  };
  for (const Case& c : kCases) {
    const std::optional<std::string> problem = plist_bounds_problem(c.payload);
    if (c.refused)
      EXPECT_EQ(problem, "property list nested deeper than 64 levels") << c.title;
    else
      EXPECT_EQ(problem, std::nullopt) << c.title;
  }
  // What passes the check is what the parser reads without trouble.
  EXPECT_EQ(parsed_values(nested_binary_list(63)), 64u);
}

TEST(PlistBounds, SizeIsCappedAndDamagedListsAreLeftToTheParser) {
  EXPECT_EQ(plist_bounds_problem(std::string(MAX_PLIST_BYTES + 1, ' ')),
            "payload larger than 1 MiB");
  EXPECT_EQ(plist_bounds_problem(std::string(MAX_PLIST_BYTES, ' ')), std::nullopt);

  const std::string list = shared_reference_list(30);
  const std::string kDamaged[] = {
      "", "bplist00", list.substr(0, list.size() - 1), list.substr(0, 40),
      // The offset table pointing outside the file, and a reference to no object.
      list.substr(0, list.size() - 8) + std::string(8, '\xFF'),
      BinaryPlist{.ref_size = 1, .objects = {std::string("\xA1\x09", 2)}}.bytes()};
  for (const std::string& payload : kDamaged)
    EXPECT_EQ(plist_bounds_problem(payload), std::nullopt) << payload.size();
}

}  // namespace
}  // namespace kestrune
