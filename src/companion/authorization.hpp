#pragma once

#include <array>
#include <string_view>

#include "companion/http.hpp"
#include "models.hpp"

// Who may use the companion's API: local callers always, others with the remote-access token
// when one is configured.
namespace kestrune {

inline constexpr std::string_view REMOTE_ACCESS_HEADER = "Kestrune";
inline constexpr std::string_view LEGACY_REMOTE_ACCESS_HEADER = "X-Bridge-Token";
inline constexpr std::array<std::string_view, 3> LOCAL_ADDRESSES = {"127.0.0.1", "::1",
                                                                    "::ffff:127.0.0.1"};
// In order of precedence.
inline constexpr std::array<std::string_view, 3> TOKEN_QUERY_PARAMETERS = {"auth_token", "token",
                                                                           "kestrune"};

// Equality whose time depends only on the lengths, so a caller cannot find a token byte by
// byte from how fast wrong guesses are refused.
bool constant_time_equal(std::string_view given, std::string_view expected);

// The connection's peer is this machine.
bool _is_local_request(const HttpRequest& request);
// Local, or no token configured, or the query token or else the header token matches.
bool _is_authorized(const BridgeConfig& config, const HttpRequest& request);

}  // namespace kestrune
