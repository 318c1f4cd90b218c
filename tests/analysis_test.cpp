#include "analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

using Strings = std::vector<std::string>;

const LocalDateTime kNow{2024, 3, 5, 12, 0, 0};

EventRow row(std::string session, std::string sender, std::string sent_at, std::string content) {
  return {std::move(session), std::move(sender), std::move(sent_at), std::move(content)};
}

TEST(InferTopics, ReportsEachTopicOnceInTableOrder) {
  struct Case {
    const char* text;
    Strings expected;
  };
  const Case kCases[] = {
      {"[文件]方案.pdf", {"文件流转"}},
      {"方案.PDF", {}},
      {"这周评c的名单", {}},
      {"麻烦尽快把预算报价发我", {"预算审核", "催办风险"}},
      {"电梯维保日报，消防改造", {"绩效", "施工改造"}},
      {"改造.xlsx 里的差异和评分", {"绩效", "施工改造", "文件流转", "催办风险"}},
      {"", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(infer_topics(c.text), c.expected) << c.text;
}

TEST(Markers, FollowUpAndActionWords) {
  struct Case {
    const char* text;
    bool follow_up;
    bool action;
  };
  const Case kCases[] = {
      {"我要去开会", false, true},  {"请确认一下", true, true}, {"报销单已交", false, true},
      {"看要不要再审", true, true}, {"@了你", true, false},     {"好的收到", false, false},
      {"统计一下人数", true, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(_looks_like_follow_up(c.text), c.follow_up) << c.text;
    EXPECT_EQ(_looks_like_action(c.text), c.action) << c.text;
  }
}

TEST(ParseDt, AcceptsOnlyTheStoreFormWithTOrBlank) {
  EXPECT_EQ(_parse_dt("2024-03-05T09:08:07"), (LocalDateTime{2024, 3, 5, 9, 8, 7}));
  EXPECT_EQ(_parse_dt("2024-03-05 09:08:07"), (LocalDateTime{2024, 3, 5, 9, 8, 7}));
  for (const char* bad : {"2024-03-05T09:08:07.5", "2024-03-05T09:08:07+08:00", "2024-03-05T09:08",
                          "2024-03-05", "2024-02-30T09:08:07", "2024/03/05T09:08:07", "", "xyz"})
    EXPECT_FALSE(_parse_dt(bad).has_value()) << bad;
}

TEST(SummarizeEvents, CountsTopListsWithFirstSeenTieOrder) {
  const std::vector<EventRow> rows = {
      row("B群", "王五", "2024-03-05T11:00:00", "[文件]报告.pdf"),
      row("A群", "李四", "2024-03-05T10:00:00", "预算差异"),
      row("A群", "王五", "2024-03-05T09:00:00", "好的"),
      row("B群", "李四", "2024-03-05T08:00:00", "预算"),
  };
  const WorkSummary s = summarize_events(rows, kNow);
  EXPECT_EQ(s.total_messages, 4);
  EXPECT_EQ(s.top_sessions, (std::vector<NameCount>{{"B群", 2}, {"A群", 2}}));
  EXPECT_EQ(s.top_senders, (std::vector<NameCount>{{"王五", 2}, {"李四", 2}}));
  // The file row counts once although it holds two of the topic's keywords.
  EXPECT_EQ(s.top_topics,
            (std::vector<NameCount>{{"预算审核", 2}, {"文件流转", 1}, {"催办风险", 1}}));
  EXPECT_EQ(s.highlights.size(), 4u);
  EXPECT_EQ(s.highlights[0].topics, Strings{"文件流转"});

  const Json json = s.to_json();
  Strings keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"total_messages", "top_sessions", "top_senders", "top_topics",
                           "highlights", "follow_ups", "action_items"}));
  EXPECT_EQ(json["top_sessions"][0], Json::array({"B群", 2}));
  EXPECT_EQ(json["highlights"][1].dump(),
            R"({"session_name":"A群","sender_name":"李四","sent_at":"2024-03-05T10:00:00",)"
            R"("content":"预算差异","topics":["预算审核","催办风险"]})");
}

TEST(SummarizeEvents, ActionItemsOnlyWithinSixHoursFollowUpsWithoutLimit) {
  const std::vector<EventRow> rows = {
      row("群", "甲", "2024-03-05T13:00:00", "明天需要开会"),  // later than now: counts
      row("群", "乙", "2024-03-05T07:00:00", "需要盖章"),      // 5 hours old
      row("群", "丙", "2024-03-05T06:00:00", "需要签字"),      // exactly 6 hours
      row("群", "丁", "2024-03-05T05:00:00", "需要复印"),      // 7 hours old
      row("群", "戊", "2024-03-05T11:00:00.5", "需要打印"),    // fraction: never
      row("群", "己", "2024-03-05 11:30:00", "需要确认"),      // blank form parses
      row("群", "庚", "2023-01-01T00:00:00", "麻烦看下"),      // old follow-up
      row("群", "辛", "2024-03-05T11:59:59", "收到"),          // no marker
  };
  const WorkSummary s = summarize_events(rows, kNow);
  EXPECT_EQ(s.action_items, (Strings{"甲 在 2024-03-05T13:00:00 提到：明天需要开会",
                                     "乙 在 2024-03-05T07:00:00 提到：需要盖章",
                                     "丙 在 2024-03-05T06:00:00 提到：需要签字",
                                     "己 在 2024-03-05 11:30:00 提到：需要确认"}));
  EXPECT_EQ(s.follow_ups, (Strings{"己: 需要确认", "庚: 麻烦看下"}));
  EXPECT_EQ(s.highlights.size(), 8u);
  EXPECT_EQ(s.highlights[3].content, "需要复印");
}

TEST(SummarizeEvents, CutsListsToTheirLimits) {
  std::vector<EventRow> rows;
  for (int i = 0; i < 12; ++i)
    rows.push_back(row("群" + std::to_string(i), "人" + std::to_string(i),
                       "2024-03-05T11:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                       "麻烦确认" + std::to_string(i)));
  const WorkSummary s = summarize_events(rows, kNow);
  EXPECT_EQ(s.total_messages, 12);
  EXPECT_EQ(s.top_sessions.size(), 8u);
  EXPECT_EQ(s.top_sessions.front(), (NameCount{"群0", 1}));
  EXPECT_EQ(s.highlights.size(), 8u);
  ASSERT_EQ(s.follow_ups.size(), 10u);
  EXPECT_EQ(s.follow_ups.back(), "人9: 麻烦确认9");
  ASSERT_EQ(s.action_items.size(), 10u);
  EXPECT_EQ(s.action_items.back(), "人9 在 2024-03-05T11:00:09 提到：麻烦确认9");
}

TEST(ExtractKeywords, DirectTermsWinElseSplitPieces) {
  struct Case {
    const char* question;
    Strings expected;
  };
  const Case kCases[] = {
      {"预算审核进度如何", {"预算", "审核"}},
      {"审核完预算了吗", {"预算", "审核"}},  // list order, not question order
      {"今天有哪些工作事项", {"今天有哪些工作事项"}},
      {"今天，项目群　情况?张 x", {"项目群"}},
      {"合同！进度；付款;签字。流程,对接？问题!回复\t  处理",
       {"合同", "进度", "付款", "签字", "流程", "对接", "问题", "回复", "处理"}},
      {"看看 帮我 相关 2024-03-05", {"2024-03-05"}},
      {"a b c", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(_extract_keywords(c.question), c.expected) << c.question;
}

// Rows newest first, as the store returns them.
std::vector<EventRow> answer_rows() {
  std::vector<EventRow> rows = {
      row("项目群", "韦青", "2024-03-05T11:00:00", "明天需要提交预算表"),
      row("物业群", "张三", "2024-03-05T10:00:00", "电梯维保合同到期"),
      row("物业群", "我", "2024-03-04T09:00:00", "收到"),
      row("澄岳项目", "李四", "2024-03-04T08:00:00", "报价单已发"),
  };
  for (int i = 0; i < 25; ++i)
    rows.push_back(row("项目群", "王五",
                       "2024-03-01T08:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                       "旧消息" + std::to_string(i)));
  return rows;
}

TEST(AnswerQuestion, ChoosesTargetRowsAndTitle) {
  const std::vector<EventRow> rows = answer_rows();
  struct Case {
    const char* question;
    const char* title;
    std::int64_t matched;
    const char* first_sender;
  };
  const Case kCases[] = {
      {"  项目群今天说了什么 ", "与“项目群今天说了什么”相关的会话", 20, "韦青"},
      {"我今天要处理什么", "与“我今天要处理什么”相关的会话", 1, "我"},
      {"预算审核进度如何", "消息检索结果", 1, "韦青"},
      {"最近澄岳相关有哪些动作", "最近工作事项", 1, "李四"},
      {"2024-03-04 发生了什么", "消息检索结果", 2, "我"},
      {"xyz", "消息检索结果", 20, "韦青"},
      {"今天有哪些工作事项", "最近工作事项", 20, "韦青"},
  };
  for (const auto& c : kCases) {
    const AnswerResult a = answer_question(c.question, rows, kNow);
    EXPECT_EQ(a.title, c.title) << c.question;
    EXPECT_EQ(a.matched_count, c.matched) << c.question;
    ASSERT_EQ(a.items.size(), static_cast<std::size_t>(c.matched)) << c.question;
    EXPECT_EQ(a.items[0].sender_name, c.first_sender) << c.question;
  }
}

TEST(AnswerQuestion, ThreeAnswerForms) {
  const std::vector<EventRow> rows = answer_rows();

  const AnswerResult actions = answer_question("项目群", rows, kNow);
  EXPECT_EQ(actions.answer,
            "优先留意这些待处理事项：\n- 韦青 在 2024-03-05T11:00:00 提到：明天需要提交预算表");

  const AnswerResult highlights = answer_question("物业群", rows, kNow);
  EXPECT_EQ(highlights.answer,
            "根据最近聊天，建议你先看这几条：\n- 张三：电梯维保合同到期\n- 我：收到");
  EXPECT_EQ(highlights.items[0].topics, (Strings{"绩效", "施工改造"}));

  const AnswerResult older = answer_question("王五", rows, kNow);
  EXPECT_EQ(older.matched_count, 20);
  EXPECT_EQ(older.answer,
            "根据最近聊天，建议你先看这几条：\n- 王五：旧消息0\n- 王五：旧消息1\n- 王五：旧消息2\n"
            "- 王五：旧消息3\n- 王五：旧消息4");

  const AnswerResult empty = answer_question("今天要处理什么？", {}, kNow);
  EXPECT_EQ(empty.title, "最近工作事项");
  EXPECT_EQ(empty.matched_count, 0);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.answer,
            "这台电脑最近还没有采到可用的工作聊天。\n你可以先确认两件事：\n"
            "- 微信已开启系统通知，且“显示预览”设置为“始终”。\n"
            "- 先把微信放到后台，再给这台微信发一条新的测试消息。\n"
            "采到新通知后，再问一次“我今天要处理什么？”，我就会结合最近消息给出建议。");
}

TEST(AnswerQuestion, BlankQuestionIgnoresRows) {
  for (const char* blank : {"", " \u3000\t"}) {
    const AnswerResult a = answer_question(blank, answer_rows(), kNow);
    EXPECT_EQ(
        a.to_json().dump(),
        R"({"title":"还没收到问题","answer":"可以问我：今天有哪些工作事项、韦青最近提了什么、)"
        R"(最近澄岳相关有哪些动作。","matched_count":0,"items":[]})");
  }
}

TEST(AnswerQuestion, EmptyNamesNeverMatch) {
  const std::vector<EventRow> rows = {row("", "", "2024-03-05T11:00:00", "甲"),
                                      row("群", "乙", "2024-03-05T10:00:00", "预算")};
  const AnswerResult a = answer_question("预算怎么样", rows, kNow);
  EXPECT_EQ(a.title, "消息检索结果");
  EXPECT_EQ(a.matched_count, 1);
  EXPECT_EQ(a.items[0].content, "预算");
}

}  // namespace
}  // namespace kestrune
