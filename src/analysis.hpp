#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_io.hpp"
#include "local_time.hpp"
#include "store.hpp"

// Work summaries and answers over recent chat messages from fixed keyword tables: no
// language model, no network. Rows are taken in the order given (the store's newest first)
// and never re-sorted.
namespace kestrune {

struct TopicKeywords {
  std::string_view topic;
  std::vector<std::string_view> keywords;
};

// Topics in the order they are reported; a text has a topic when one of its keywords occurs
// in it as a (case-sensitive) substring.
inline const std::vector<TopicKeywords> WORK_KEYWORDS = {
    {"绩效", {"绩效", "评分", "打分", "评C", "日报", "保养", "维保"}},
    {"预算审核", {"预算", "审核", "审核价", "上浮", "报价", "报销", "分摊", "管理费", "费控"}},
    {"施工改造", {"施工", "改造", "工程量", "试点", "照明", "节能", "电梯", "消防", "水电表"}},
    {"文件流转", {"[文件]", ".pdf", ".doc", ".docx", ".xlsx", ".rar"}},
    {"催办风险", {"麻烦", "差异", "不达标", "来得及", "尽快", "@了你", "@了所有人"}},
};

inline const std::vector<std::string_view> FOLLOW_UP_MARKERS = {
    "尽快", "麻烦", "审下", "看要不要", "确认", "核实", "试点", "走流程", "@了你", "统计"};

// "要" alone is a marker, so nearly every text that asks for anything is an action.
inline const std::vector<std::string_view> ACTION_MARKERS = {
    "要", "需要", "尽快", "审下", "确认", "核实", "安排", "走流程", "统计", "试点", "报销"};

inline const std::vector<std::string_view> GENERAL_WORK_WORDS = {
    "今天", "最近", "事项", "待办", "工作", "处理什么", "先处理", "先做什么"};

// Terms that, when a question holds any, are its only keywords (in this order).
inline const std::vector<std::string_view> DIRECT_TERMS = {"澄岳", "预算", "审核", "报价", "绩效",
                                                           "维保", "保养", "改造", "施工", "回款",
                                                           "报销", "电梯", "消防", "照明", "节能"};

// Words that are never a keyword on their own.
inline const std::vector<std::string_view> GENERIC_WORDS = {"今天", "事项", "哪些", "工作", "动作",
                                                            "最近", "看看", "情况", "帮我", "相关"};

// One row as shown in highlights and answers.
struct AnalysisItem {
  std::string session_name;
  std::string sender_name;
  std::string sent_at;
  std::string content;
  std::vector<std::string> topics;

  Json to_json() const;
  bool operator==(const AnalysisItem&) const = default;
};

// A name with the number of rows that carry it; sent as a two-element array.
using NameCount = std::pair<std::string, std::int64_t>;

struct WorkSummary {
  std::int64_t total_messages = 0;
  std::vector<NameCount> top_sessions;
  std::vector<NameCount> top_senders;
  std::vector<NameCount> top_topics;
  std::vector<AnalysisItem> highlights;
  std::vector<std::string> follow_ups;
  std::vector<std::string> action_items;

  Json to_json() const;
};

struct AnswerResult {
  std::string title;
  // Lines joined by line feeds, without a final one.
  std::string answer;
  std::int64_t matched_count = 0;
  std::vector<AnalysisItem> items;

  Json to_json() const;
};

// Topic names of the text, in table order.
std::vector<std::string> infer_topics(std::string_view text);

// Counts, highlights, follow-ups and the action items sent within 6 hours before `now`
// (or later). `now` defaults to the current local time.
WorkSummary summarize_events(const std::vector<EventRow>& rows,
                             std::optional<LocalDateTime> now = std::nullopt);

// A local answer to a free-text question, from the rows that mention a chat or sender named
// in it, else from the rows its keywords hit, else from all rows (at most 20 in every case).
// Action items are judged against `now`, by default the current local time.
AnswerResult answer_question(std::string_view question, const std::vector<EventRow>& rows,
                             std::optional<LocalDateTime> now = std::nullopt);

bool _looks_like_follow_up(std::string_view text);
bool _looks_like_action(std::string_view text);
std::vector<std::string> _extract_keywords(std::string_view question);
// The store's send-time form, with "T" or a blank between date and time; nothing else.
std::optional<LocalDateTime> _parse_dt(std::string_view text);

}  // namespace kestrune
