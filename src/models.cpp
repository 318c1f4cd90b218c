#include "models.hpp"

#include "text.hpp"

namespace kestrune {
namespace {

bool is_open_bracket(char32_t c) { return c == U'(' || c == U'\uFF08'; }
bool is_close_bracket(char32_t c) { return c == U')' || c == U'\uFF09'; }

// Removes every span from an opening bracket to the first closing bracket after it.
// An opening bracket with no closing one after it stays, with the rest of the text.
std::u32string remove_bracket_spans(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_open_bracket(s[i])) {
      std::size_t close = i + 1;
      while (close < s.size() && !is_close_bracket(s[close])) ++close;
      if (close < s.size()) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool candidate_matches(const std::string& candidate, std::string_view title,
                       const std::string& normalized_title) {
  if (text::trim(candidate) == text::trim(title)) return true;
  const std::string normalized = normalize_session_name(candidate);
  if (normalized.empty()) return false;
  return normalized_title.find(normalized) != std::string::npos;
}

struct StatusName {
  TranscriptStatus status;
  std::string_view name;
};

constexpr StatusName kStatusNames[] = {
    {TranscriptStatus::none, ""},
    {TranscriptStatus::pending_audio, "pending_audio"},
    {TranscriptStatus::audio_found, "audio_found"},
    {TranscriptStatus::transcribe_failed, "transcribe_failed"},
    {TranscriptStatus::done, "done"},
};

}  // namespace

std::string_view transcript_status_name(TranscriptStatus status) {
  for (const StatusName& entry : kStatusNames)
    if (entry.status == status) return entry.name;
  return "";
}

TranscriptStatus transcript_status_from_name(std::string_view name) {
  for (const StatusName& entry : kStatusNames)
    if (entry.name == name) return entry.status;
  return TranscriptStatus::none;
}

std::string normalize_session_name(std::string_view value) {
  const std::string compact = text::remove_whitespace(text::trim(value));
  const std::u32string without_notes = remove_bracket_spans(text::to_utf32(compact));
  return text::case_fold(text::to_utf8(without_notes));
}

std::vector<std::string> AllowlistEntry::all_names() const {
  std::vector<std::string> names{name};
  names.insert(names.end(), aliases.begin(), aliases.end());
  return names;
}

bool AllowlistEntry::matches(std::string_view session_name) const {
  if (!enabled) return false;
  const std::string normalized_title = normalize_session_name(session_name);
  for (const std::string& candidate : all_names())
    if (candidate_matches(candidate, session_name, normalized_title)) return true;
  return false;
}

}  // namespace kestrune
