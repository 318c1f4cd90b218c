// libFuzzer target: the configuration document, from its text to a BridgeConfig. Any outcome
// but a value or a ConfigError (a crash, a hang, another exception) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const kestrune::Json document = kestrune::_parse_config_text(text, "fuzz/bridge.config.json");
    kestrune::config_from_document(document, "/fuzz");
  } catch (const kestrune::ConfigError&) {
    // The reader's one way of saying no.
  }
  return 0;
}
