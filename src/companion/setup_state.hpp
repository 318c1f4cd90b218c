#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_io.hpp"
#include "models.hpp"

// The first-run checklist and the local-use notice with the user's acceptance of it, as the
// companion's state reply shows them. Both are computed afresh for every request.
namespace kestrune {

inline constexpr std::string_view CONSENT_SCOPE = "authorized-local-work-messages";

// One step of the checklist. `status` is "complete", "attention" (the system needs the
// step) or "warning" (a recommended step).
struct SetupItem {
  std::string key;
  std::string title;
  std::string status;
  std::string description;
  std::string action;

  Json to_json() const;
};

struct SetupState {
  std::vector<SetupItem> items;
  bool needs_attention = false;
  std::string recommended_tab;
  std::string headline;

  Json to_json() const;
};

// The `local_consent` record of the configuration document.
struct ConsentRecord {
  bool accepted = false;
  std::string accepted_at;
  std::string scope = std::string(CONSENT_SCOPE);

  Json to_json() const;
};

struct ComplianceState {
  ConsentRecord local_consent;

  Json to_json() const;  // the record, then the notice texts under "copy"
};

// platform_info is the capability record of platform_capabilities().
SetupState _build_setup_state(const BridgeConfig& config, const Json& platform_info);
// Reads the document at config_path again; a document that cannot be read throws.
ComplianceState _build_compliance_state(std::string_view config_path);
// The consent record as stored in a document, with defaults for what is missing.
ConsentRecord _read_consent_record(const Json& document);

}  // namespace kestrune
