/*
 * Reads the trimmed Host header and the body members of one request's context.
 */
#include "companion/api_context.hpp"

#include "text.hpp"

namespace kestrune {

std::string ApiContext::host_header() const {
  return text::trim(request.header("Host").value_or(""));
}

const Json& ApiContext::body_member(const char* key) const {
  // One shared static null, so the reference returned for an absent key outlives the call.
  static const Json absent;
  if (!body.is_object()) throw RequestFailure("the request body is not a JSON object");
  const auto found = body.find(key);
  return found == body.end() ? absent : *found;
}

}  // namespace kestrune
