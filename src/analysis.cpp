#include "analysis.hpp"

#include <algorithm>
#include <cstddef>

#include "text.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kTopCount = 8;
constexpr std::size_t kHighlightCount = 8;
constexpr std::size_t kListCut = 10;
constexpr std::size_t kAnswerRows = 20;
constexpr std::size_t kAnswerLines = 5;
constexpr std::int64_t kActionWindowSeconds = 6 * 3600;

// Besides white space, these split a question into keywords.
const std::u32string kQuestionSeparators = U"，。,？?！!；;";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, const std::vector<std::string_view>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return contains(text, part); });
}

// Counts names in order of first appearance, so a stable sort keeps that order for ties.
class Counter {
 public:
  void add(const std::string& name) {
    const auto it = std::find_if(counts_.begin(), counts_.end(),
                                 [&](const NameCount& c) { return c.first == name; });
    if (it == counts_.end())
      counts_.emplace_back(name, 1);
    else
      ++it->second;
  }

  std::vector<NameCount> most_common(std::size_t n) const {
    std::vector<NameCount> sorted = counts_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const NameCount& a, const NameCount& b) { return a.second > b.second; });
    if (sorted.size() > n) sorted.resize(n);
    return sorted;
  }

 private:
  std::vector<NameCount> counts_;
};

AnalysisItem to_item(const EventRow& row) {
  return {row.session_name, row.sender_name, row.sent_at, row.display_content,
          infer_topics(row.display_content)};
}

Json pairs_to_json(const std::vector<NameCount>& pairs) {
  Json out = Json::array();
  for (const auto& [name, count] : pairs) out.push_back(Json::array({name, count}));
  return out;
}

Json items_to_json(const std::vector<AnalysisItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_question_separator(char32_t c) {
  return text::is_space(c) || kQuestionSeparators.find(c) != std::u32string::npos;
}

}  // namespace

Json AnalysisItem::to_json() const {
  Json out = Json::object();
  out["session_name"] = session_name;
  out["sender_name"] = sender_name;
  out["sent_at"] = sent_at;
  out["content"] = content;
  out["topics"] = topics;
  return out;
}

Json WorkSummary::to_json() const {
  Json out = Json::object();
  out["total_messages"] = total_messages;
  out["top_sessions"] = pairs_to_json(top_sessions);
  out["top_senders"] = pairs_to_json(top_senders);
  out["top_topics"] = pairs_to_json(top_topics);
  out["highlights"] = items_to_json(highlights);
  out["follow_ups"] = follow_ups;
  out["action_items"] = action_items;
  return out;
}

Json AnswerResult::to_json() const {
  Json out = Json::object();
  out["title"] = title;
  out["answer"] = answer;
  out["matched_count"] = matched_count;
  out["items"] = items_to_json(items);
  return out;
}

std::vector<std::string> infer_topics(std::string_view text) {
  std::vector<std::string> topics;
  for (const auto& entry : WORK_KEYWORDS)
    if (contains_any(text, entry.keywords)) topics.emplace_back(entry.topic);
  return topics;
}

bool _looks_like_follow_up(std::string_view text) { return contains_any(text, FOLLOW_UP_MARKERS); }

bool _looks_like_action(std::string_view text) { return contains_any(text, ACTION_MARKERS); }

std::optional<LocalDateTime> _parse_dt(std::string_view text) {
  // parse_iso also takes fractions and minutes without seconds; the store's form has neither.
  if (text.size() != 19 || (text[10] != 'T' && text[10] != ' ') || text[16] != ':') return {};
  return parse_iso(text);
}

WorkSummary summarize_events(const std::vector<EventRow>& rows, std::optional<LocalDateTime> now) {
  const LocalDateTime threshold = add_seconds(now.value_or(now_local()), -kActionWindowSeconds);
  Counter sessions;
  Counter senders;
  Counter topics;
  WorkSummary summary;
  summary.total_messages = static_cast<std::int64_t>(rows.size());
  for (const auto& row : rows) {
    sessions.add(row.session_name);
    senders.add(row.sender_name);
    for (const auto& topic : infer_topics(row.display_content)) topics.add(topic);
    if (_looks_like_follow_up(row.display_content) && summary.follow_ups.size() < kListCut)
      summary.follow_ups.push_back(row.sender_name + ": " + row.display_content);
    if (summary.action_items.size() < kListCut && _looks_like_action(row.display_content)) {
      const auto sent = _parse_dt(row.sent_at);
      if (sent && *sent >= threshold)
        summary.action_items.push_back(row.sender_name + " 在 " + row.sent_at + " 提到：" +
                                       row.display_content);
    }
    if (summary.highlights.size() < kHighlightCount) summary.highlights.push_back(to_item(row));
  }
  summary.top_sessions = sessions.most_common(kTopCount);
  summary.top_senders = senders.most_common(kTopCount);
  summary.top_topics = topics.most_common(kTopCount);
  return summary;
}

std::vector<std::string> _extract_keywords(std::string_view question) {
  std::vector<std::string> keywords;
  for (const auto term : DIRECT_TERMS)
    if (contains(question, term)) keywords.emplace_back(term);
  if (!keywords.empty()) return keywords;

  const std::u32string code_points = text::to_utf32(question);
  std::u32string piece;
  const auto flush = [&] {
    const std::string word = text::to_utf8(piece);
    piece.clear();
    if (text::length(word) < 2) return;
    if (std::find(GENERIC_WORDS.begin(), GENERIC_WORDS.end(), word) != GENERIC_WORDS.end()) return;
    keywords.push_back(word);
  };
  for (const char32_t c : code_points) {
    if (is_question_separator(c))
      flush();
    else
      piece.push_back(c);
  }
  flush();
  return keywords;
}

AnswerResult answer_question(std::string_view question, const std::vector<EventRow>& rows,
                             std::optional<LocalDateTime> now) {
  const std::string q = text::trim(question);
  if (q.empty())
    return {"还没收到问题",
            "可以问我：今天有哪些工作事项、韦青最近提了什么、最近澄岳相关有哪些动作。",
            0,
            {}};

  AnswerResult result;
  result.title = contains_any(q, GENERAL_WORK_WORDS) ? "最近工作事项" : "消息检索结果";

  const auto named = [&](const std::string& name) { return !name.empty() && contains(q, name); };
  std::vector<EventRow> targets;
  for (const auto& row : rows)
    if (named(row.session_name) || named(row.sender_name)) targets.push_back(row);

  if (!targets.empty()) {
    result.title = "与“" + q + "”相关的会话";
  } else {
    const std::vector<std::string> keywords = _extract_keywords(q);
    for (const auto& row : rows) {
      if (keywords.empty()) break;
      const std::string haystack =
          row.session_name + " " + row.sender_name + " " + row.sent_at + " " + row.display_content;
      if (std::any_of(keywords.begin(), keywords.end(),
                      [&](const std::string& k) { return contains(haystack, k); }))
        targets.push_back(row);
    }
    if (targets.empty()) targets = rows;
  }
  if (targets.size() > kAnswerRows) targets.resize(kAnswerRows);

  const WorkSummary summary = summarize_events(targets, now);
  std::vector<std::string> lines;
  if (!summary.action_items.empty()) {
    lines.emplace_back("优先留意这些待处理事项：");
    for (std::size_t i = 0; i < summary.action_items.size() && i < kAnswerLines; ++i)
      lines.push_back("- " + summary.action_items[i]);
  } else if (!targets.empty()) {
    lines.emplace_back("根据最近聊天，建议你先看这几条：");
    for (std::size_t i = 0; i < summary.highlights.size() && i < kAnswerLines; ++i)
      lines.push_back("- " + summary.highlights[i].sender_name + "：" +
                      summary.highlights[i].content);
  } else {
    lines = {"这台电脑最近还没有采到可用的工作聊天。", "你可以先确认两件事：",
             "- 微信已开启系统通知，且“显示预览”设置为“始终”。",
             "- 先把微信放到后台，再给这台微信发一条新的测试消息。",
             "采到新通知后，再问一次“我今天要处理什么？”，我就会结合最近消息给出建议。"};
  }

  result.answer = join_lines(lines);
  result.matched_count = static_cast<std::int64_t>(targets.size());
  for (const auto& row : targets) result.items.push_back(to_item(row));
  return result;
}

}  // namespace kestrune
