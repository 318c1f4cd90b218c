/*
 * Decides whether a request may reach the API. A peer at one of the loopback addresses in
 * LOCAL_ADDRESSES always passes. Otherwise an empty configured token lets everyone in; if a token
 * is set, the token from the query parameters, or failing that from the two headers, must equal
 * it, compared in time that depends only on the lengths.
 */
#include "companion/authorization.hpp"

#include <algorithm>

#include "text.hpp"

namespace kestrune {
namespace {

std::string query_token(const HttpRequest& request) {
  const QueryParams query(split_target(request.target).query);
  // Only the first parameter with a non-blank value is returned, so a wrong auth_token hides a
  // right token parameter.
  for (std::string_view name : TOKEN_QUERY_PARAMETERS)
    if (std::string token = text::trim(query.get(name)); !token.empty()) return token;
  return "";
}

std::string header_token(const HttpRequest& request) {
  for (std::string_view name : {REMOTE_ACCESS_HEADER, LEGACY_REMOTE_ACCESS_HEADER})
    if (std::string token = text::trim(request.header(name).value_or("")); !token.empty())
      return token;
  return "";
}

}  // namespace

bool constant_time_equal(std::string_view given, std::string_view expected) {
  // A length mismatch is recorded up front, and the shorter side reads as zero bytes, so every
  // comparison runs over the longer length.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  const std::size_t length = std::max(given.size(), expected.size());
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

bool _is_local_request(const HttpRequest& request) {
  return std::find(LOCAL_ADDRESSES.begin(), LOCAL_ADDRESSES.end(), request.peer_address) !=
         LOCAL_ADDRESSES.end();
}

bool _is_authorized(const BridgeConfig& config, const HttpRequest& request) {
  if (_is_local_request(request)) return true;
  const std::string& expected = config.remote_access_token;
  if (expected.empty()) return true;
  // A wrong query token does not stop a right header token.
  if (const std::string token = query_token(request);
      !token.empty() && constant_time_equal(token, expected))
    return true;
  const std::string token = header_token(request);
  return !token.empty() && constant_time_equal(token, expected);
}

}  // namespace kestrune
