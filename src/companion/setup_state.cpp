/*
 * Builds the first-run checklist and the local-use consent state that the companion reports. The
 * checklist is computed from the bridge configuration and the platform capability record. Each of
 * six fixed steps is "complete" or, when unmet, "attention" or "warning", and any "attention" step
 * sends the user to the settings tab. The consent state is read from the stored configuration
 * document and returned with fixed notice texts. Small helpers read missing or wrongly typed JSON
 * members as null, so odd documents give defaults rather than errors.
 */
#include "companion/setup_state.hpp"

#include <algorithm>

#include "chatbot.hpp"
#include "config.hpp"
#include "text.hpp"

namespace kestrune {
namespace {

constexpr const char* kHeadline = "先完成这几步，你的本地工作助理就能开始稳定工作。";
constexpr const char* kNoticeTitle = "本地授权确认";
constexpr const char* kNoticeBody =
    "Kestrune 只适用于你有权处理的本地工作沟通数据。原始消息默认只保存在这台电脑上。";
constexpr const char* kNoticeItems[] = {
    "仅处理你本人或你的组织有权处理的工作沟通内容",
    "消息接入能力属于高级接入，由你主动开启和维护",
    "原始消息默认只留在本机，不会存到任何云端站点",
};

const Json& member_or_null(const Json& object, const char* key) {
  // One shared null lets misses be returned by reference.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Truthiness is judged by json_truthy, so a missing key is judged like an explicit null.
bool flag(const Json& object, const char* key) { return json_truthy(member_or_null(object, key)); }

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value)
    out.push_back(item.is_string() ? item.get<std::string>() : to_compact_json(item));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Readiness depends on the provider. The local "ollama" engine needs only a model, "qwen" and
// "deepseek" also need a key, and any other provider also needs a base URL. A disabled engine is
// never ready.
bool ai_ready(const AIProviderConfig& ai, bool key_found) {
  if (!ai.enabled) return false;
  const bool model_set = !text::trim(ai.model).empty();
  const std::string provider = normalize_provider(ai.provider);
  if (provider == "ollama") return model_set;
  if (provider == "qwen" || provider == "deepseek") return model_set && key_found;
  // For example, an enabled other provider with model "m" and a key, but a blank base_url, is not
  // ready.
  return model_set && !text::trim(ai.base_url).empty() && key_found;
}

std::string status_of(bool done, const char* otherwise) { return done ? "complete" : otherwise; }

// A stored value as text: strings as they are, other scalars in their JSON form.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_compact_json(value);
}

}  // namespace

Json SetupItem::to_json() const {
  Json out = Json::object();
  out["key"] = key;
  out["title"] = title;
  out["status"] = status;
  out["description"] = description;
  out["action"] = action;
  return out;
}

Json SetupState::to_json() const {
  Json out = Json::object();
  out["items"] = Json::array();
  for (const SetupItem& item : items) out["items"].push_back(item.to_json());
  out["needs_attention"] = needs_attention;
  out["recommended_tab"] = recommended_tab;
  out["headline"] = headline;
  return out;
}

Json ConsentRecord::to_json() const {
  Json out = Json::object();
  out["accepted"] = accepted;
  out["accepted_at"] = accepted_at;
  out["scope"] = scope;
  return out;
}

Json ComplianceState::to_json() const {
  Json copy = Json::object();
  copy["title"] = kNoticeTitle;
  copy["body"] = kNoticeBody;
  copy["items"] = Json::array();
  for (const char* item : kNoticeItems) copy["items"].push_back(item);
  Json out = Json::object();
  out["local_consent"] = local_consent.to_json();
  out["copy"] = std::move(copy);
  return out;
}

SetupState _build_setup_state(const BridgeConfig& config, const Json& platform_info) {
  const Json& detection_member = member_or_null(platform_info, "wechat_detection");
  // A missing or non-object detection record is read as empty, so both detection flags are false
  // and the step needs attention.
  const Json detection = detection_member.is_object() ? detection_member : Json::object();
  const bool allowlist_ready = std::any_of(config.allowlist.begin(), config.allowlist.end(),
                                           [](const AllowlistEntry& e) { return e.enabled; });
  const bool keywords_ready = !config.notification_keywords.empty();
  const bool remote_ready = !config.remote_access_token.empty();
  const bool key_found = !resolve_api_key(config.ai_provider).empty();
  const std::vector<std::string> recommended =
      text_list(member_or_null(platform_info, "recommended_sources"));
  // Capture is ready when the configured source is one the platform recommends. It is also ready
  // when the source is "notification-db" and the platform supports it, even if that source is not
  // recommended.
  const bool capture_ready =
      std::find(recommended.begin(), recommended.end(), config.source) != recommended.end() ||
      (config.source == "notification-db" && flag(platform_info, "supports_notification_db"));
  const bool app_found = flag(detection, "app_installed");
  const bool data_found = flag(detection, "data_root_exists");
  const auto found_text = [](bool found) { return found ? "已找到" : "未找到"; };

  SetupState state;
  // Unmet keywords and remote access only give "warning", so they never set needs_attention.
  state.items = {
      {"wechat", "识别本机微信环境", status_of(app_found || data_found, "attention"),
       std::string("应用识别：") + found_text(app_found) + "； 数据目录：" +
           found_text(data_found) + "。",
       "自动填写微信设置"},
      {"capture", "选择消息接入方式", status_of(capture_ready, "attention"),
       "当前监听源：" + config.source + "。 当前平台建议：" +
           (recommended.empty() ? std::string("无") : join(recommended, ", ")) + "。",
       "去设置向导"},
      {"allowlist", "维护白名单联系人或群", status_of(allowlist_ready, "attention"),
       "只有白名单里的联系人或群，才会进入本地事件库。", "编辑白名单"},
      {"ai", "连接 AI 引擎", status_of(ai_ready(config.ai_provider, key_found), "attention"),
       "当前引擎：" + config.ai_provider.provider + "。 " +
           (key_found ? "已检测到可用密钥。" : "当前没有检测到可用密钥，将自动退回本地摘要回答。"),
       "配置 AI"},
      {"keywords", "补充工作关键词", status_of(keywords_ready, "warning"),
       "关键词能让系统拦住白名单之外但与你工作相关的消息线索。", "维护关键词"},
      {"remote", "设置远程访问口令", status_of(remote_ready, "warning"),
       "如果要外网访问，建议一定设置口令，不要裸开。", "设置口令"},
  };
  state.needs_attention = std::any_of(state.items.begin(), state.items.end(),
                                      [](const SetupItem& i) { return i.status == "attention"; });
  // For example, all steps complete except keywords gives needs_attention false and the events
  // tab.
  state.recommended_tab = state.needs_attention ? "settings" : "events";
  state.headline = kHeadline;
  return state;
}

ConsentRecord _read_consent_record(const Json& document) {
  const Json& stored = member_or_null(document, "local_consent");
  ConsentRecord record;
  // A missing or non-object record keeps every default: not accepted, empty time and the standard
  // scope.
  if (!stored.is_object()) return record;
  record.accepted = flag(stored, "accepted");
  const Json& accepted_at = member_or_null(stored, "accepted_at");
  // Non-text values are kept as their JSON text, so the number 5 gives "5". Null leaves the
  // default, but an empty string replaces the default scope with "".
  if (!accepted_at.is_null()) record.accepted_at = text::trim(as_text(accepted_at));
  const Json& scope = member_or_null(stored, "scope");
  if (!scope.is_null()) record.scope = text::trim(as_text(scope));
  return record;
}

ComplianceState _build_compliance_state(std::string_view config_path) {
  // The document is loaded anew on every call, so a consent saved since the last request is seen.
  return {_read_consent_record(load_config_document(config_path))};
}

}  // namespace kestrune
