#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "companion/http.hpp"

// The web interface's files, served from one folder that no request path can leave.
namespace kestrune {

// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

// The file a request path names below root: percent-decoded, "." segments dropped. Nothing
// for a ".." segment, a NUL byte, or a file whose resolved path lies outside root. A folder
// named with a final "/" stands for its index.html.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view request_path);

// The file's bytes with their content type, or the standard 404 page.
HttpReply static_file_reply(const std::filesystem::path& root, std::string_view request_path);

}  // namespace kestrune
