#pragma once

#include <iosfwd>
#include <string_view>

#include "models.hpp"

// The commands that look at the machine rather than the store: probe and doctor (readiness),
// ui-dump and ocr-dump (what the accessibility tree and the sidebar OCR see).
namespace kestrune {

// What the configuration resolved to and both permissions. config_source is the --config text
// as typed.
int run_probe(std::string_view config_source, const BridgeConfig& config, std::ostream& out);
// The readiness facts, with fixing instructions for what is missing.
int run_doctor(const BridgeConfig& config, std::ostream& out);
// Writes every element of WeChat's front window to output, one line each.
int run_ui_dump(const BridgeConfig& config, std::string_view output, std::ostream& out);
// Captures and recognises the sidebar once and writes its lines to output.
int run_ocr_dump(const BridgeConfig& config, std::string_view output, std::ostream& out);

}  // namespace kestrune
