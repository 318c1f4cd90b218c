/*
 * Reports which models two local AI agent tools are configured with, by reading a JSON file and a
 * YAML file from the tools' folders under the given home folder. A small libyaml event reader
 * turns the YAML file into the same Json tree the JSON file gives, so both discovery functions
 * walk their documents with one path lookup. Every candidate identifier goes through one
 * normalizer that trims it and drops image models. Each discovery fills a LocalToolModels, the
 * scan pairs the two, and the to_json methods give the shape the web interface reads.
 */
#include "companion/local_ai_scan.hpp"

#include <yaml.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "files.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// Joins the tool name and the model name in every label: a tool prefix and model "m1" give
// "<prefix> · m1". The second tool's fixed label uses it too.
constexpr const char* kLabelSeparator = " · ";

// The member at a path of object keys; null when a step is missing or not an object.
const Json& at_path(const Json& root, std::initializer_list<const char*> keys) {
  // Every miss is returned by reference, so the null must outlive the call; a function-local
  // static does.
  static const Json null_value;
  const Json* node = &root;
  for (const char* key : keys) {
    // A step through a non-object (array, text, null) ends the walk with null rather than
    // throwing, so callers only check the final value's type.
    if (!node->is_object()) return null_value;
    const auto found = node->find(key);
    if (found == node->end()) return null_value;
    node = &*found;
  }
  return *node;
}

bool file_exists(const fs::path& path) {
  // The error_code form turns a permission or I/O error into false instead of an exception, so
  // such a tool counts as not installed.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The parser and its current event, released whatever happens.
class YamlReader {
 public:
  explicit YamlReader(const std::string& text) {
    // Initialization failure throws before anything needs releasing. libyaml keeps a pointer to
    // the input rather than a copy, so text must outlive the reader.
    if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("cannot start the YAML reader");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~YamlReader() {
    release_event();
    yaml_parser_delete(&parser_);
  }
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  // The previous event is freed before the next is parsed, so a reference returned here is valid
  // only until the following call; callers copy what they need (see anchor_of) before reading on.
  const yaml_event_t& next() {
    release_event();
    // libyaml puts its own reason in parser_.problem; it is used when present.
    if (!yaml_parser_parse(&parser_, &event_))
      throw std::runtime_error(std::string("YAML: ") +
                               (parser_.problem ? parser_.problem : "cannot parse"));
    // Set only after a successful parse, so the destructor never frees an event the parser did not
    // fill.
    has_event_ = true;
    return event_;
  }

 private:
  void release_event() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// Only unquoted scalars can be null, so a quoted "null" stays text. An empty plain scalar also
// counts, as for a key with no value ("model:").
bool is_yaml_null(const yaml_event_t& event) {
  if (event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string value(reinterpret_cast<const char*>(event.data.scalar.value),
                          event.data.scalar.length);
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

// Builds a Json tree from events, pulling child events from the shared reader. Every scalar
// becomes text or null, so "8080" or "true" stay strings and tags are ignored.
class PlainBuilder {
 public:
  explicit PlainBuilder(YamlReader& reader) : reader_(reader) {}

  // The node that starts with the given event.
  Json node(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        Json value = is_yaml_null(event)
                         ? Json()
                         : Json(std::string(reinterpret_cast<const char*>(event.data.scalar.value),
                                            event.data.scalar.length));
        remember(event.data.scalar.anchor, value);
        return value;
      }
      case YAML_ALIAS_EVENT: {
        // An alias gives a copy of the anchored value. Anchors are recorded only once their node
        // is complete, so an alias inside its own anchored node, or to an anchor not seen yet,
        // throws. A later anchor of the same name replaces the earlier one.
        const auto found = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (found == anchors_.end()) throw std::runtime_error("YAML: unknown alias");
        return found->second;
      }
      case YAML_SEQUENCE_START_EVENT: {
        // The anchor is copied now because reading the children frees this event.
        const std::string anchor = anchor_of(event.data.sequence_start.anchor);
        Json list = Json::array();
        for (;;) {
          const yaml_event_t& item = reader_.next();
          if (item.type == YAML_SEQUENCE_END_EVENT) break;
          list.push_back(node(item));
        }
        if (!anchor.empty()) anchors_[anchor] = list;
        return list;
      }
      case YAML_MAPPING_START_EVENT: {
        const std::string anchor = anchor_of(event.data.mapping_start.anchor);
        Json map = Json::object();
        for (;;) {
          const yaml_event_t& key_event = reader_.next();
          if (key_event.type == YAML_MAPPING_END_EVENT) break;
          // Keys are built like any node. A non-text key such as a list or null is stored under
          // its compact JSON text, so the null key becomes "null".
          const Json key = node(key_event);
          const std::string name = key.is_string() ? key.get<std::string>() : to_compact_json(key);
          // A repeated key overwrites the earlier value, so the last one wins.
          map[name] = node(reader_.next());
        }
        if (!anchor.empty()) anchors_[anchor] = map;
        return map;
      }
      default:
        // Stream and document events cannot appear inside a node, so any other event means
        // malformed input.
        throw std::runtime_error("YAML: unexpected event");
    }
  }

 private:
  static std::string anchor_of(const yaml_char_t* anchor) {
    return anchor ? reinterpret_cast<const char*>(anchor) : "";
  }
  void remember(const yaml_char_t* anchor, const Json& value) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = value;
  }

  YamlReader& reader_;
  std::map<std::string, Json> anchors_;
};

std::string label(std::string_view tool, std::string_view name) {
  return std::string(tool) + kLabelSeparator + std::string(name);
}

}  // namespace

Json ModelOption::to_json() const {
  Json out = Json::object();
  out["value"] = value;
  out["label"] = label;
  out["source"] = source;
  return out;
}

Json LocalToolModels::to_json() const {
  Json out = Json::object();
  out["installed"] = installed;
  out["current_model"] = current_model;
  out["available_models"] = Json::array();
  for (const ModelOption& option : available_models)
    out["available_models"].push_back(option.to_json());
  return out;
}

Json LocalAIScan::to_json() const {
  Json out = Json::object();
  out["openclaw"] = openclaw.to_json();
  out["hermes"] = hermes.to_json();
  return out;
}

std::string _normalize_model_choice(const Json& value) {
  std::string raw;
  // Only text and numbers are read. A number is taken as its JSON text, so 7 gives "7"; null,
  // objects, arrays and booleans give "".
  if (value.is_string())
    raw = value.get<std::string>();
  else if (value.is_number())
    raw = value.dump();
  const std::string trimmed = text::trim(raw);
  if (trimmed.empty()) return "";
  const std::string lower = text::to_lower(trimmed);
  // Matching is case-insensitive on the trimmed text: "  Wanx-V1 " and "qwen-image" both give "",
  // while "qwen-max " gives "qwen-max".
  if (lower.starts_with("wanx") || lower.find("image") != std::string::npos) return "";
  return trimmed;
}

Json _parse_yaml_plain(const std::string& text) {
  YamlReader reader(text);
  // One document arrives as stream start, document start, root node, document end, stream end. An
  // empty input goes straight to stream end and gives null.
  if (reader.next().type != YAML_STREAM_START_EVENT) throw std::runtime_error("YAML: no stream");
  const yaml_event_t& first = reader.next();
  if (first.type == YAML_STREAM_END_EVENT) return Json();
  if (first.type != YAML_DOCUMENT_START_EVENT) throw std::runtime_error("YAML: no document");
  PlainBuilder builder(reader);
  Json document = builder.node(reader.next());
  if (reader.next().type != YAML_DOCUMENT_END_EVENT) throw std::runtime_error("YAML: bad end");
  if (reader.next().type != YAML_STREAM_END_EVENT)
    throw std::runtime_error("YAML: more than one document");
  return document;
}

LocalToolModels _discover_openclaw_models(const fs::path& home) {
  const fs::path path = home / ".openclaw" / "openclaw.json";
  LocalToolModels result;
  // A missing file means not installed. From here on installed stays true even if reading fails.
  if (!file_exists(path)) return result;
  result.installed = true;
  Json document;
  try {
    document = Json::parse(read_file(path));
  } catch (const std::exception&) {
    return result;  // a tool file we cannot read only means we know no models
  }
  result.current_model =
      _normalize_model_choice(at_path(document, {"agents", "defaults", "model", "primary"}));
  // Identifiers already listed. The first occurrence keeps its label and source, so a model named
  // both under the defaults and by a provider keeps the defaults entry.
  std::set<std::string> listed;
  const auto add = [&](const std::string& value, const std::string& name,
                       const std::string& source) {
    // Empty values (missing, non-text or dropped image models) are skipped.
    if (value.empty() || !listed.insert(value).second) return;
    result.available_models.push_back({value, label("OpenClaw", name), source});
  };
  const Json& defaults_models = at_path(document, {"agents", "defaults", "models"});
  if (defaults_models.is_object())
    for (const auto& [key, unused] : defaults_models.items()) {
      const std::string model = _normalize_model_choice(Json(key));
      add(model, model, "openclaw");
    }
  const Json& providers = at_path(document, {"models", "providers"});
  if (providers.is_object())
    for (const auto& [provider, settings] : providers.items()) {
      const Json& models = at_path(settings, {"models"});
      // A provider without a models array adds nothing.
      if (!models.is_array()) continue;
      for (const Json& element : models) {
        const std::string id = _normalize_model_choice(at_path(element, {"id"}));
        const std::string name = _normalize_model_choice(at_path(element, {"name"}));
        // A display name that is missing or dropped falls back to the id. For example, {"id":"m1"}
        // under provider "p" gives value "m1", label "<prefix> · m1" and source "p".
        add(id, name.empty() ? id : name, provider);
      }
    }
  return result;
}

LocalToolModels _discover_hermes_models(const fs::path& home) {
  const fs::path path = home / ".hermes" / "config.yaml";
  LocalToolModels result;
  if (!file_exists(path)) return result;
  result.installed = true;
  Json document;
  try {
    document = _parse_yaml_plain(read_file(path));
  } catch (const std::exception&) {
    // Unlike the JSON tool, the walk below still runs. On null every lookup misses, so the result
    // is installed with no models.
    document = Json();  // an unreadable tool file counts as an empty one
  }
  result.current_model = _normalize_model_choice(at_path(document, {"model", "default"}));
  // The provider only sets the source of the single option; an empty one falls back to the tool's
  // own name.
  const std::string provider = _normalize_model_choice(at_path(document, {"model", "provider"}));
  // This tool lists just its default model, as one option whose label wraps the identifier in
  // fixed text.
  if (!result.current_model.empty())
    result.available_models.push_back(
        {result.current_model,
         "Hermes" + std::string(kLabelSeparator) + "当前默认模型（" + result.current_model + "）",
         provider.empty() ? "hermes" : provider});
  return result;
}

LocalAIScan _build_local_ai_scan() {
  // Both tools are looked up under the same home folder, which is read once.
  const fs::path home = home_dir();
  return {_discover_openclaw_models(home), _discover_hermes_models(home)};
}

}  // namespace kestrune
