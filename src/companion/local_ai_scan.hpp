#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json_io.hpp"

// Which models the AI agent tools OpenClaw and Hermes are set up with for this user, read
// from their own configuration files. Never fails: an unreadable file reports the tool as
// installed with no model information.
namespace kestrune {

// One model the web interface can offer.
struct ModelOption {
  std::string value;   // the model identifier
  std::string label;   // the text to show
  std::string source;  // the provider name, or the tool's name

  Json to_json() const;
  bool operator==(const ModelOption&) const = default;
};

struct LocalToolModels {
  bool installed = false;  // the tool's configuration file exists
  std::string current_model;
  std::vector<ModelOption> available_models;

  Json to_json() const;
};

struct LocalAIScan {
  LocalToolModels openclaw;
  LocalToolModels hermes;

  Json to_json() const;
};

// The trimmed identifier, or "" for a model to drop (image models: "wanx…" or "…image…").
// A number is taken as its text; anything else but text gives "".
std::string _normalize_model_choice(const Json& value);

// ~/.openclaw/openclaw.json and ~/.hermes/config.yaml under the given home folder.
LocalToolModels _discover_openclaw_models(const std::filesystem::path& home);
LocalToolModels _discover_hermes_models(const std::filesystem::path& home);
// Both tools under the user's home folder.
LocalAIScan _build_local_ai_scan();

// A YAML document as plain data: mappings, lists and scalars (text; null for the YAML null
// forms). Nothing is constructed from tags. Throws std::runtime_error when it does not parse
// or holds more than one document; an empty document gives null.
Json _parse_yaml_plain(const std::string& text);

}  // namespace kestrune
