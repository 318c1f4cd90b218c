/*
 * Reads, checks and writes the bridge's JSON configuration document and turns it into a
 * BridgeConfig. A load resolves the path with resolve_runtime_config_path, reads the file with a
 * size cap and parses it with a depth cap, retrying a failed parse up to three reads in all, and
 * then maps each section through Section helpers. Those helpers give defaults for missing or null
 * keys and name bad values by their dotted key. Every writer goes through _atomic_write_json.
 * Resolving the desktop path can itself create or upgrade the desktop document, so even a load may
 * write a file.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "ai_providers.hpp"
#include "files.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// Editors that save in place can be caught half-way; a second look straight away usually
// sees the whole file. Our own writers rename, so they never need the retry.
constexpr int kParseAttempts = 3;

// Relative, so config_from_document anchors it to the document's own folder through _resolve_path;
// it is also written unchanged into the starter document.
constexpr const char* kDefaultDbPath = "./runtime/bridge.db";

// The document holds four levels and a few kilobytes. The caps sit far above any real
// document and keep a hostile one from exhausting memory or the stack of every command.
constexpr std::size_t kMaxDocumentBytes = std::size_t{4} << 20;
// Compared with the depth the parser reports when an object or array opens; a container opening at
// depth 64 or more stops the parse.
constexpr int kMaxNestingDepth = 64;

// Owns a raw descriptor and closes it once; copying is deleted so no second owner can close it
// again. fd_ is negative when the open failed, and callers must check fd() before using it.
class ReadOnlyFile {
 public:
  // Non-blocking, so that a FIFO swapped in after the check below cannot hang the open.
  explicit ReadOnlyFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~ReadOnlyFile() {
    // A failed open leaves nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Every read failure starts with the file's path, so the user knows which document failed.
std::string cannot_read(const fs::path& path, const std::string& reason) {
  return "cannot read config " + path.string() + ": " + reason;
}

std::string cannot_read(const fs::path& path, int error) {
  return cannot_read(path, std::strerror(error));
}

// kMaxDocumentBytes >> 20 is 4, so the message reads "larger than 4 MiB".
std::string too_large(const fs::path& path) {
  return cannot_read(path, "larger than " + std::to_string(kMaxDocumentBytes >> 20) + " MiB");
}

// A device such as /dev/zero never ends and a FIFO may never be written, so only a regular
// file (links followed) is read, and only up to the size cap.
void check_readable_document(const fs::path& path, const struct stat& info) {
  // A folder gets the system's EISDIR wording, not the generic "not a regular file".
  if (S_ISDIR(info.st_mode)) throw ConfigError(cannot_read(path, EISDIR));
  if (!S_ISREG(info.st_mode)) throw ConfigError(cannot_read(path, "not a regular file"));
  // A file of exactly 4194304 bytes is accepted; one more byte is refused.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxDocumentBytes)
    throw ConfigError(too_large(path));
}

// Read directly rather than through a stream so that the reason (missing, a folder, no
// permission) reaches the user.
std::string read_document_text(const fs::path& path) {
  struct stat info {};
  // errno is read at once, before any other call can change it; a missing file gives the system's
  // "No such file or directory".
  if (::stat(path.c_str(), &info) != 0) throw ConfigError(cannot_read(path, errno));
  // First check, before the open, so a directory or device is refused without opening it.
  check_readable_document(path, info);
  const ReadOnlyFile file(path);
  if (file.fd() < 0) throw ConfigError(cannot_read(path, errno));
  // Second check, on the descriptor itself, so a file swapped in between the stat and the open is
  // judged by what was actually opened.
  if (::fstat(file.fd(), &info) != 0) throw ConfigError(cannot_read(path, errno));
  check_readable_document(path, info);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    // End of file: the whole content has been read.
    if (n == 0) return content;
    if (n < 0) {
      // A read cut short by a signal is simply repeated.
      if (errno == EINTR) continue;
      throw ConfigError(cannot_read(path, errno));
    }
    // The cap is checked after each append, so at most one buffer (16384 bytes) beyond the cap is
    // ever held.
    content.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (content.size() > kMaxDocumentBytes) throw ConfigError(too_large(path));
  }
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ", which tells the
// user nothing, and quotes the text around the fault, which may be part of an API key; line and
// column are enough to find the fault.
std::string parse_problem(const Json::parse_error& error) {
  std::string message = error.what();
  if (message.starts_with('[')) {
    // Drops everything up to and including the first "] ", which removes the bracketed exception
    // id.
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  // For "...; last read: 'abc'; expected value", the text from "; last read" up to the closing
  // quote is cut out, giving "...; expected value". If there is no "expected" part after the
  // quote, everything from "; last read" on is dropped.
  if (const auto quoted = message.find("; last read: '"); quoted != std::string::npos) {
    const auto expected = message.rfind("'; expected ");
    const std::string rest =
        expected != std::string::npos && expected > quoted ? message.substr(expected + 1) : "";
    message = message.substr(0, quoted) + rest;
  }
  return message;
}

// nlohmann's other errors (a number too large for a double) carry the same unhelpful prefix
// and quote the offending text in full.
std::string json_problem(const Json::exception& error) {
  std::string message = error.what();
  if (message.starts_with('[')) {
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  // Keeps at most 80 characters of what is left, as text::shorten cuts it.
  return text::shorten(message, 80);
}

// Thrown by the parser callback as soon as the document nests deeper than the cap, before
// the deeper values are built (deep trees overflow the stack of the copying and printing code).
struct TooDeep {};

// The callback returns true, so every value is kept; TooDeep escapes Json::parse and is turned
// into a ConfigError by _parse_config_text.
Json parse_document(const std::string& content) {
  return Json::parse(content, [](int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxNestingDepth) throw TooDeep{};
    return true;
  });
}

// Each attempt reads the file again from scratch. Only parse failures are retried: a read failure
// is thrown from outside the try, and the third parse failure is passed on unchanged.
Json read_document(const fs::path& path) {
  for (int attempt = 1;; ++attempt) {
    const std::string content = read_document_text(path);
    try {
      return _parse_config_text(content, path);
    } catch (const ConfigError&) {
      if (attempt == kParseAttempts) throw;
    }
  }
}

// The object check follows the retries, so a valid non-object document fails at once.
Json read_document_object(const fs::path& path) {
  Json document = read_document(path);
  if (!document.is_object())
    throw ConfigError("invalid config " + path.string() + ": the document is not a JSON object");
  return document;
}

// One section of the document, named in error messages by its dotted key.
class Section {
 public:
  // Keeps only a reference, so a Section must not outlive its Json; section_of uses a static empty
  // object for missing sections so the reference stays valid.
  Section(const Json& object, std::string name) : object_(object), name_(std::move(name)) {}

  // A present null is returned, not nullptr; each reader decides what null means.
  const Json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // Section "voice" with key "enabled" gives "voice.enabled"; the top level and trigger readers
  // use an empty name and get the bare key.
  std::string label(const char* key) const { return name_.empty() ? key : name_ + "." + key; }

 private:
  const Json& object_;
  std::string name_;
};

Section section_of(const Json& document, const char* name) {
  static const Json kEmpty = Json::object();
  const auto it = document.find(name);
  // A missing or null section reads as an empty object, so every key in it takes its default.
  if (it == document.end() || it->is_null()) return Section(kEmpty, name);
  // The message has no file path yet; load_config adds it.
  if (!it->is_object()) throw ConfigError(std::string(name) + " must be an object");
  return Section(*it, name);
}

// Where text is expected: null reads as empty, other scalars in their JSON form.
std::string scalar_text(const Json& value, const std::string& label) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_structured()) throw ConfigError(label + " must be text");
  // Numbers and booleans become their JSON text: 42 gives "42", true gives "true".
  return to_compact_json(value);
}

// A bad value in a message: its JSON form, cut short (it may be megabytes long).
std::string quoted_value(const Json& value) {
  // A string is cut before it is quoted, so the result is still a well-formed quoted string.
  if (value.is_string()) return to_compact_json(text::shorten(value.get_ref<const std::string&>()));
  return text::shorten(to_compact_json(value));
}

std::int64_t whole_value(const Json& value, const std::string& label) {
  // json_whole_number decides what counts as whole; anything it rejects is reported with its
  // value.
  if (const auto number = json_whole_number(value)) return *number;
  throw ConfigError(label + " is not a whole number: " + quoted_value(value));
}

std::int64_t read_whole(const Section& section, const char* key, std::int64_t fallback) {
  const Json* value = section.find(key);
  // Only a missing key takes the fallback; a present null goes to whole_value like any other
  // value.
  return value == nullptr ? fallback : whole_value(*value, section.label(key));
}

bool read_flag(const Section& section, const char* key, bool fallback) {
  const Json* value = section.find(key);
  // Any present value, null included, is judged by json_truthy.
  return value == nullptr ? fallback : json_truthy(*value);
}

// "Taken as it is": a missing or null value takes the default.
std::string read_text(const Section& section, const char* key, const std::string& fallback) {
  const Json* value = section.find(key);
  if (value == nullptr || value->is_null()) return fallback;
  return scalar_text(*value, section.label(key));
}

// Trimmed text; an empty result takes the fallback.
std::string read_trimmed(const Section& section, const char* key,
                         const std::string& fallback = "") {
  // A missing key, null, "" or "   " all end up empty after trimming and take the fallback.
  const Json* value = section.find(key);
  const std::string text =
      value == nullptr ? std::string() : text::trim(scalar_text(*value, section.label(key)));
  return text.empty() ? fallback : text;
}

// Unlike read_trimmed, only a missing key takes the fallback; a present empty or null value stays
// empty, and _resolve_path returns "" for it.
std::string read_path(const Section& section, const char* key, const std::string& fallback,
                      const fs::path& base_dir) {
  const Json* value = section.find(key);
  const std::string text =
      value == nullptr ? fallback : text::trim(scalar_text(*value, section.label(key)));
  return _resolve_path(base_dir, text);
}

std::vector<std::string> text_list(const Json* value, const std::string& label) {
  std::vector<std::string> items;
  if (value == nullptr || value->is_null()) return items;
  if (!value->is_array()) throw ConfigError(label + " must be an array");
  // Each item becomes text, null items become ""; a nested array or object throws with the list's
  // label.
  for (const Json& item : *value) items.push_back(scalar_text(item, label));
  return items;
}

// number counts from 1, as the caller pre-increments it, so messages match how a person counts the
// entries.
AllowlistEntry allowlist_entry(const Json& item, std::size_t number) {
  const std::string label = "allowlist entry " + std::to_string(number);
  if (!item.is_object()) throw ConfigError(label + " is not an object");
  const Section entry(item, label);
  for (const char* key : {"name", "kind"}) {
    const Json* value = entry.find(key);
    // A null name or kind counts as absent; an empty string passes.
    if (value == nullptr || value->is_null()) throw ConfigError(label + " has no " + key);
  }
  return AllowlistEntry{
      .name = scalar_text(*entry.find("name"), entry.label("name")),
      .kind = scalar_text(*entry.find("kind"), entry.label("kind")),
      .enabled = read_flag(entry, "enabled", true),
      .notify_enabled = read_flag(entry, "notify_enabled", true),
      .trigger_receive = _coerce_trigger_receive(item),
      .trigger_send = _coerce_trigger_send(item),
      .trigger_at_me = _coerce_trigger_at_me(item),
      .aliases = text_list(entry.find("aliases"), entry.label("aliases")),
  };
}

// Detection only fills in conveniences; a document without them still works, so any failure
// of it counts as "nothing detected".
WeChatBootstrap detect_or_nothing() {
  try {
    return _detect_default_wechat_bootstrap();
  } catch (...) {
    return {};
  }
}

// An empty path would otherwise surface as the library's "cannot make absolute path".
fs::path expanded_canonical(std::string_view path, const char* when_empty) {
  // Emptiness is judged on the trimmed text, but the untrimmed path is what gets expanded.
  if (text::trim(path).empty()) throw ConfigError(when_empty);
  return canonical_path(expand_user(path));
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be checked reads as missing instead of
  // throwing.
  return fs::exists(path, ec);
}

}  // namespace

// Turns every parse failure into a ConfigError naming the file. parse_error is a kind of
// Json::exception, so it must be caught before the broader handler to keep its shorter message.
Json _parse_config_text(const std::string& content, const fs::path& path) {
  try {
    return parse_document(content);
  } catch (const TooDeep&) {
    throw ConfigError("invalid config " + path.string() + ": nested deeper than " +
                      std::to_string(kMaxNestingDepth) + " levels");
  } catch (const Json::parse_error& error) {
    throw ConfigError("invalid JSON in config " + path.string() + ": " + parse_problem(error));
  } catch (const Json::exception& error) {
    throw ConfigError("invalid JSON in config " + path.string() + ": " + json_problem(error));
  }
}

// "" stays "". A path that is absolute after ~ expansion is returned without canonicalising; a
// relative one is joined to base_dir first, so base /etc/app and "./runtime/bridge.db" give the
// canonical form of /etc/app/runtime/bridge.db.
std::string _resolve_path(const fs::path& base_dir, std::string_view value) {
  if (value.empty()) return "";
  const fs::path path = expand_user(value);
  if (path.is_absolute()) return path.string();
  return canonical_path(base_dir / path).string();
}

bool _coerce_trigger_receive(const Json& item) {
  const Section entry(item, "");
  // An explicit trigger_receive wins; otherwise it follows notify_enabled, which defaults to true.
  if (const Json* value = entry.find("trigger_receive")) return json_truthy(*value);
  return read_flag(entry, "notify_enabled", true);
}

bool _coerce_trigger_send(const Json& item) {
  const Section entry(item, "");
  if (const Json* value = entry.find("trigger_send")) return json_truthy(*value);
  // Without trigger_send, only an enabled contact sends: {} gives kind "contact" and enabled true,
  // so true; {"kind":"group"} gives false.
  const std::string kind = read_trimmed(entry, "kind", "contact");
  return kind == "contact" && read_flag(entry, "enabled", true);
}

bool _coerce_trigger_at_me(const Json& item) {
  return read_flag(Section(item, ""), "trigger_at_me", false);
}

BridgeConfig config_from_document(const Json& document, const fs::path& base_dir) {
  // Every section is fetched before any field is read, so a section that is not an object fails
  // before any field error.
  if (!document.is_object()) throw ConfigError("the document is not a JSON object");
  const Section top(document, "");
  const Section storage = section_of(document, "storage");
  const Section watch = section_of(document, "watch");
  const Section wechat = section_of(document, "wechat");
  const Section reconcile = section_of(document, "reconcile");
  const Section remote = section_of(document, "remote_access");
  const Section ai = section_of(document, "ai");
  const Section voice = section_of(document, "voice");

  // A default-built BridgeConfig supplies the fallbacks, so the struct's own initialisers stay the
  // single source of defaults.
  const BridgeConfig defaults;
  BridgeConfig config;
  // An empty store path would make SQLite use a private temporary database and every event
  // would vanish on close, so it falls back to the usual file.
  config.db_path = _resolve_path(base_dir, read_trimmed(storage, "db_path", kDefaultDbPath));
  // read_text keeps surrounding whitespace and an explicit empty string, unlike the trimmed
  // readers.
  config.source = read_text(watch, "source", defaults.source);
  config.poll_seconds = read_whole(watch, "poll_seconds", defaults.poll_seconds);
  config.app_name = read_text(wechat, "app_name", defaults.app_name);
  config.data_root = read_path(wechat, "data_root", "", base_dir);
  config.notification_keywords =
      text_list(top.find("notification_keywords"), "notification_keywords");
  config.notification_exclude_keywords =
      text_list(top.find("notification_exclude_keywords"), "notification_exclude_keywords");
  config.outgoing_reconcile_enabled =
      read_flag(reconcile, "outgoing_enabled", defaults.outgoing_reconcile_enabled);
  config.outgoing_reconcile_seconds =
      read_whole(reconcile, "outgoing_seconds", defaults.outgoing_reconcile_seconds);
  // A missing or blank token leaves the token empty.
  config.remote_access_token = read_trimmed(remote, "auth_token");

  config.ai_provider = AIProviderConfig{
      .provider = read_trimmed(ai, "provider", defaults.ai_provider.provider),
      .enabled = read_flag(ai, "enabled", defaults.ai_provider.enabled),
      .model = read_trimmed(ai, "model"),
      .base_url = read_trimmed(ai, "base_url"),
      .api_key = read_trimmed(ai, "api_key"),
      .api_key_env_name = read_trimmed(ai, "api_key_env_name"),
  };

  // A present value that json_truthy rejects takes the default instead of being parsed as a
  // number.
  const Json* search_seconds = voice.find("audio_search_seconds");
  config.voice = VoiceConfig{
      .enabled = read_flag(voice, "enabled", defaults.voice.enabled),
      .auto_transcribe = read_flag(voice, "auto_transcribe", defaults.voice.auto_transcribe),
      .locale = read_trimmed(voice, "locale", defaults.voice.locale),
      .storage_dir = read_path(voice, "storage_dir", defaults.voice.storage_dir, base_dir),
      .inbox_dir = read_path(voice, "inbox_dir", defaults.voice.inbox_dir, base_dir),
      .audio_search_seconds =
          search_seconds == nullptr || !json_truthy(*search_seconds)
              ? defaults.voice.audio_search_seconds
              : whole_value(*search_seconds, voice.label("audio_search_seconds")),
      .ffmpeg_path = read_trimmed(voice, "ffmpeg_path", defaults.voice.ffmpeg_path),
      .ffprobe_path = read_trimmed(voice, "ffprobe_path", defaults.voice.ffprobe_path),
  };

  // A null allowlist counts as absent, leaving the list empty.
  if (const Json* allowlist = top.find("allowlist"); allowlist && !allowlist->is_null()) {
    if (!allowlist->is_array()) throw ConfigError("allowlist must be an array");
    std::size_t number = 0;
    for (const Json& item : *allowlist) config.allowlist.push_back(allowlist_entry(item, ++number));
  }
  return config;
}

// Document errors already name the path; field errors from config_from_document get it added here.
// Resolving the path may create or upgrade the desktop document first.
BridgeConfig load_config(std::string_view config_path) {
  const fs::path path = resolve_runtime_config_path(config_path);
  const Json document = read_document_object(path);
  try {
    return config_from_document(document, path.parent_path());
  } catch (const ConfigError& error) {
    throw ConfigError("invalid config " + path.string() + ": " + error.what());
  }
}

// Returns the raw object, without checking any field.
Json load_config_document(std::string_view config_path) {
  return read_document_object(resolve_runtime_config_path(config_path));
}

void _atomic_write_json(const fs::path& target, const Json& document) {
  // Written in pretty form with a trailing newline; the atomic write replaces the file whole.
  write_file_atomically(target, to_pretty_json(document) + "\n");
}

fs::path save_config_document(std::string_view config_path, const Json& raw) {
  // The path is made canonical first, so the error below names the full path. Unlike a load, there
  // is no redirect to the desktop document.
  const fs::path path = expanded_canonical(config_path, "cannot save config: the path is empty");
  // Anything but an object would make every later load fail.
  if (!raw.is_object())
    throw ConfigError("cannot save config " + path.string() +
                      ": the document is not a JSON object");
  _atomic_write_json(path, raw);
  return path;
}

Json build_default_config_document(const WeChatBootstrap& detected) {
  // A blank detected source falls back to the default; the detected data root is written as it is,
  // even when empty.
  const std::string source = text::trim(detected.recommended_source);
  const BridgeConfig defaults;
  const VoiceConfig& voice = defaults.voice;
  Json document = Json::object();
  document["storage"] = Json::object({{"db_path", kDefaultDbPath}});
  document["watch"] = Json::object({
      {"source", source.empty() ? defaults.source : source},
      {"poll_seconds", defaults.poll_seconds},
  });
  document["wechat"] = Json::object({
      {"app_name", defaults.app_name},
      {"data_root", text::trim(detected.data_root)},
  });
  document["remote_access"] = Json::object({{"auth_token", DEFAULT_REMOTE_ACCESS_TOKEN}});
  document["ai"] = Json::object({
      {"provider", defaults.ai_provider.provider},
      {"enabled", defaults.ai_provider.enabled},
      {"model", std::string(DEEPSEEK_DEFAULT_MODEL)},
      {"base_url", std::string(DEEPSEEK_BASE_URL)},
      {"api_key", ""},
      {"api_key_env_name", std::string(DEEPSEEK_API_KEY_ENV)},
  });
  document["voice"] = Json::object({
      {"enabled", voice.enabled},
      {"auto_transcribe", voice.auto_transcribe},
      {"locale", voice.locale},
      {"storage_dir", voice.storage_dir},
      {"inbox_dir", voice.inbox_dir},
      {"audio_search_seconds", voice.audio_search_seconds},
      {"ffmpeg_path", voice.ffmpeg_path},
      {"ffprobe_path", voice.ffprobe_path},
  });
  // Two sample entries, one contact and one group, show every trigger field; the group one also
  // shows an alias.
  document["allowlist"] = Json::array({
      Json::object({
          {"name", "张三"},
          {"kind", "contact"},
          {"enabled", true},
          {"trigger_receive", true},
          {"trigger_send", true},
          {"trigger_at_me", false},
          {"aliases", Json::array()},
      }),
      Json::object({
          {"name", "工程公司南部群"},
          {"kind", "group"},
          {"enabled", true},
          {"trigger_receive", true},
          {"trigger_send", false},
          {"trigger_at_me", true},
          {"aliases", Json::array({"南部工程群"})},
      }),
  });
  return document;
}

// Used when no detection result is supplied; detection failures give empty values.
Json build_default_config_document() { return build_default_config_document(detect_or_nothing()); }

fs::path init_config(std::string_view target_dir) {
  const fs::path path =
      expanded_canonical(target_dir, "cannot create config: the folder path is empty") /
      DEFAULT_CONFIG_NAME;
  std::error_code ec;
  // symlink_status: even a dangling link is something the user put there.
  if (fs::exists(fs::symlink_status(path, ec)))
    throw ConfigError("Config already exists: " + path.string());
  _atomic_write_json(path, build_default_config_document());
  return path;
}

// Returns whether it wrote. An unreadable or invalid document is left alone and returns false.
bool _upgrade_existing_desktop_config(const fs::path& path, const WeChatBootstrap& detected) {
  Json document;
  try {
    document = read_document_object(path);
  } catch (const ConfigError&) {
    return false;  // left as it is; the load that follows reports the problem
  }
  for (const char* name : {"watch", "wechat", "remote_access", "voice"}) {
    Json& section = document[name];
    // Indexing a missing key inserts null, which becomes an empty object here. It reaches the file
    // only if some other fill also changes the document.
    if (section.is_null()) section = Json::object();
    if (!section.is_object()) return false;  // nothing sensible to fill; the load reports it
  }

  bool changed = false;
  // A value that is neither text nor null, such as a number, reads as empty text.
  const auto trimmed_text = [](const Json& section, const char* key) {
    const auto it = section.find(key);
    if (it == section.end() || !(it->is_string() || it->is_null())) return std::string();
    return text::trim(it->is_null() ? std::string() : it->get<std::string>());
  };
  Json& watch = document["watch"];
  const std::string recommended = text::trim(detected.recommended_source);
  // Only a source that is exactly "mock" after trimming is replaced, and only when detection
  // recommends one.
  if (trimmed_text(watch, "source") == "mock" && !recommended.empty()) {
    watch["source"] = recommended;
    changed = true;
  }
  Json& wechat = document["wechat"];
  const std::string data_root = text::trim(detected.data_root);
  const auto current_root = wechat.find("data_root");
  const bool root_missing =
      current_root == wechat.end() || current_root->is_null() ||
      (current_root->is_string() && trimmed_text(wechat, "data_root").empty());
  if (root_missing && !data_root.empty()) {
    wechat["data_root"] = data_root;
    changed = true;
  }
  Json& voice = document["voice"];
  // Built from the same detection result, so the added voice keys and values match a fresh starter
  // document.
  const Json starter = build_default_config_document(detected);
  for (const auto& [key, value] : starter["voice"].items()) {
    // Only absent keys are added; a key that is present, even as null, is kept.
    if (!voice.contains(key)) {
      voice[key] = value;
      changed = true;
    }
  }
  if (changed) _atomic_write_json(path, document);
  return changed;
}

bool _upgrade_existing_desktop_config(const fs::path& path) {
  return _upgrade_existing_desktop_config(path, detect_or_nothing());
}

fs::path ensure_config_document(std::string_view config_path) {
  const fs::path path = expanded_canonical(config_path, "cannot create config: the path is empty");
  if (path_exists(path)) {
    // The upgrade's result is ignored; a broken document is reported by the load that follows.
    _upgrade_existing_desktop_config(path);
  } else {
    _atomic_write_json(path, build_default_config_document());
  }
  return path;
}

DesktopEnvironment _current_desktop_environment() {
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    // An unset variable reads as empty, which makes the path builder use its home-based fallback.
    return value == nullptr ? std::string() : std::string(value);
  };
  return DesktopEnvironment{
      .system = current_platform(),
      .home = home_dir(),
      .appdata = variable("APPDATA"),
      .xdg_config_home = variable("XDG_CONFIG_HOME"),
  };
}

// On Linux with home /home/u and no XDG_CONFIG_HOME, app "X" gives /home/u/.config/X/ followed by
// DEFAULT_CONFIG_NAME; on Windows with APPDATA empty, the folder is home/AppData/Roaming.
fs::path _desktop_default_config_path(const DesktopEnvironment& env, std::string_view app_name) {
  fs::path folder;
  if (env.system == "windows") {
    folder = env.appdata.empty() ? env.home / "AppData" / "Roaming" : fs::path(env.appdata);
  } else if (env.system == "darwin" || env.system == "macos") {
    folder = env.home / "Library" / "Application Support";
  } else {
    folder = env.xdg_config_home.empty() ? env.home / ".config" : fs::path(env.xdg_config_home);
  }
  return folder / std::string(app_name) / DEFAULT_CONFIG_NAME;
}

fs::path desktop_default_config_path(std::string_view app_name) {
  return _desktop_default_config_path(_current_desktop_environment(), app_name);
}

// Drops a drive letter and then everything up to the last slash of either kind: "C:\a\b.json" and
// "C:b.json" both give "b.json".
std::string _windows_last_component(std::string_view raw) {
  std::string_view name = raw;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name.remove_prefix(2);
  if (const auto slash = name.find_last_of("\\/"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  return std::string(name);
}

bool _looks_like_installed_app_path(std::string_view canonical, std::string_view raw) {
  // Joins both forms with a space and lowercases them, so a match in either the canonical or the
  // raw path counts.
  const std::string joined = text::to_lower(std::string(canonical) + " " + std::string(raw));
  return joined.find("program files") != std::string::npos ||
         joined.find("programdata") != std::string::npos;
}

fs::path _resolve_runtime_config_path(std::string_view config_path, const DesktopEnvironment& env) {
  const std::string raw = text::trim(config_path);
  const fs::path canonical = expanded_canonical(raw, "cannot read config: the path is empty");
  // A path that exists is always used as given.
  if (path_exists(canonical)) return canonical;

  // A backslash, or a colon with no forward slash, marks a Windows path, whose name must come from
  // the raw text because it is not split on those separators here.
  const bool windows_style =
      raw.find('\\') != std::string::npos ||
      (raw.find(':') != std::string::npos && raw.find('/') == std::string::npos);
  std::string name = windows_style ? _windows_last_component(raw) : canonical.filename().string();
  // When the canonical path has no file name, for example because it ends in a separator, the raw
  // text's last component is used instead.
  if (name.empty()) name = _windows_last_component(raw);
  // Only a missing file with the default name can be redirected.
  if (name != DEFAULT_CONFIG_NAME) return canonical;

  // The desktop document is created on demand, and a path into a Windows installation folder
  // (a shortcut copied from another machine) can only mean the desktop document too.
  const fs::path desktop = canonical_path(_desktop_default_config_path(env));
  if (canonical == desktop || _looks_like_installed_app_path(canonical.string(), raw))
    return ensure_config_document(desktop.string());
  return canonical;
}

fs::path resolve_runtime_config_path(std::string_view config_path) {
  return _resolve_runtime_config_path(config_path, _current_desktop_environment());
}

// Disabled entries add nothing; names keep the allowlist's order, and duplicates are kept.
std::vector<std::string> allowed_session_names(const BridgeConfig& config) {
  std::vector<std::string> names;
  for (const AllowlistEntry& entry : config.allowlist) {
    if (!entry.enabled) continue;
    const std::vector<std::string> all = entry.all_names();
    names.insert(names.end(), all.begin(), all.end());
  }
  return names;
}

}  // namespace kestrune
