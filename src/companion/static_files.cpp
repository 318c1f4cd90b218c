/*
 * Maps request paths to files below the web interface folder and answers with the file and its
 * content type. resolve_static_path cleans the decoded path segment by segment. It then resolves
 * real paths with symlinks followed and checks the result, component by component, against the
 * resolved root. static_file_reply turns a miss into the 404 page; otherwise it hands back only
 * the path, which the server opens when it queues the reply.
 */
#include "companion/static_files.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// Text types carry their encoding: every file the product writes is UTF-8.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
};

bool lies_within(const fs::path& root, const fs::path& candidate) {
  const auto [root_end, unused] =
      std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return root_end == root.end();
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  std::string extension = file.extension().string();
  // Lower-casing lets "logo.PNG" match ".png". Only the last extension counts, so "a.tar.gz" gets
  // the octet-stream default.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kContentTypes)
    if (extension == known) return std::string(type);
  return "application/octet-stream";
}

std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view request_path) {
  const std::string decoded = percent_decode(request_path);
  // File-system calls take C strings, so a NUL would cut the name short.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path relative;
  std::size_t start = 0;
  // The <= bound also handles the text after the last slash, so "/a/./b.css" gives a/b.css and "/"
  // gives an empty path.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") relative /= segment;
    start = end + 1;
  }
  if (decoded.ends_with('/')) relative /= "index.html";
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical fails for a missing file and follows symlinks, so a link pointing outside root is
  // caught by the check below.
  const fs::path real_file = fs::canonical(real_root / relative, ec);
  // A folder named without a final slash is not a regular file, so it gets nothing.
  if (ec || !lies_within(real_root, real_file) || !fs::is_regular_file(real_file, ec))
    return std::nullopt;
  return real_file;
}

HttpReply static_file_reply(const fs::path& root, std::string_view request_path) {
  const std::optional<fs::path> file = resolve_static_path(root, request_path);
  if (!file) return error_page(404, "File not found");
  return {.status = 200, .content_type = content_type_for(*file), .file = *file};
}

}  // namespace kestrune
