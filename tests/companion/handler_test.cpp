/*
 * Tests the companion HTTP server at three levels: the pure helpers (path normalisation, the
 * authorization rule, static path resolution), raw requests sent to a live server built by
 * CompanionFixture, and the replies' exact bytes and headers. Most tests fill a table of cases and
 * loop over it, tagging each failed expectation with the case's path or title. Fixture clients
 * speak over sockets, optionally from a chosen source address. The fixture also gathers a report
 * for each request that ends without a reply, which later tests count.
 */
#include "companion/handler.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/authorization.hpp"
#include "companion/static_files.hpp"
#include "support/companion_fixture.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using kestrune::testing::can_bind_source;
using kestrune::testing::CompanionFixture;
using kestrune::testing::HttpResponse;
using kestrune::testing::write_text;

// The configured token for every case below; its text is also written out literally in query
// strings and headers, so changing it means changing those cases too.
constexpr const char* kToken = "s3cret-Token";
constexpr const char* kRemote = "127.0.0.2";  // a loopback address that is not a local one

// Given to CompanionFixture to edit the written configuration, so that the server requires this
// token from remote callers.
void with_token(Json& document) { document["remote_access"]["auth_token"] = kToken; }

TEST(NormalizeApiPath, SlashesAndAliases) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // The cases show the rules: trailing slashes are trimmed, so "///" becomes empty while a lone
  // "/" stays; "/api/agent" is an alias of "/api/agent/context"; a trailing "/index" is dropped;
  // letter case is kept, so "/API/State" matches no alias.
  const Case kCases[] = {
      {"", ""},
      {"/", "/"},
      {"/api/state//", "/api/state"},
      {"/api/", "/api"},
      {"///", ""},
      {"/api/agent", "/api/agent/context"},
      {"/api/agent/", "/api/agent/context"},
      {"/api/agent/help/index/", "/api/agent/help"},
      {"/api/agent/context/index", "/api/agent/context"},
      {"/API/State", "/API/State"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(CompanionHandler::_normalize_api_path(c.path), c.expected) << c.path;
  // A bare "/api" is not an API path; something must follow "/api/".
  EXPECT_FALSE(CompanionHandler::is_api_path("/api"));
  EXPECT_TRUE(CompanionHandler::is_api_path("/api/x"));
}

TEST(Authorization, RuleTable) {
  struct Case {
    const char* title;
    const char* peer;
    const char* configured;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool expected;
  };
  const Case kCases[] = {
      {"local IPv4 needs no token", "127.0.0.1", kToken, "/api/state", {}, true},
      {"local IPv6", "::1", kToken, "/api/state", {}, true},
      {"local mapped IPv6", "::ffff:127.0.0.1", kToken, "/api/state", {}, true},
      {"other loopback is not local", "127.0.0.2", kToken, "/api/state", {}, false},
      {"LAN without token", "192.168.1.20", kToken, "/api/state", {}, false},
      {"no token configured", "192.168.1.20", "", "/api/state", {}, true},
      {"query auth_token", "192.168.1.20", kToken, "/api/state?auth_token=s3cret-Token", {}, true},
      {"query token trimmed", "192.168.1.20", kToken, "/api/state?token=+s3cret-Token+", {}, true},
      {"query kestrune", "192.168.1.20", kToken, "/api/state?kestrune=s3cret-Token", {}, true},
      {"empty auth_token then token",
       "192.168.1.20",
       kToken,
       "/api/state?auth_token=&token=s3cret-Token",
       {},
       true},
      {"wrong auth_token hides token",
       "192.168.1.20",
       kToken,
       "/api/state?auth_token=wrong&token=s3cret-Token",
       {},
       false},
      {"case matters", "192.168.1.20", kToken, "/api/state?token=S3CRET-TOKEN", {}, false},
      {"header", "192.168.1.20", kToken, "/api/state", {{"kestrune", " s3cret-Token "}}, true},
      {"legacy header", "192.168.1.20", kToken, "/api/state", {{"X-Bridge-Token", kToken}}, true},
      {"wrong query, right header",
       "192.168.1.20",
       kToken,
       "/api/state?auth_token=nope",
       {{"X-Bridge-Token", kToken}},
       true},
      {"empty header falls to legacy",
       "192.168.1.20",
       kToken,
       "/api/state",
       {{"Kestrune", " "}, {"X-Bridge-Token", kToken}},
       true},
      {"wrong header", "192.168.1.20", kToken, "/api/state", {{"Kestrune", "s3cret"}}, false},
      {"token prefix", "192.168.1.20", kToken, "/api/state?token=s3cret-Token-and-more", {}, false},
  };
  for (const auto& c : kCases) {
    // A fresh config for each case, so the token is the only setting that varies.
    BridgeConfig config;
    config.remote_access_token = c.configured;
    HttpRequest request{
        .method = "GET", .target = c.target, .peer_address = c.peer, .headers = c.headers};
    EXPECT_EQ(_is_authorized(config, request), c.expected) << c.title;
  }
}

// Only the results are checked, including unequal lengths and two empty strings; the timing is not
// measured.
TEST(Authorization, ConstantTimeEqualIsPlainEquality) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_FALSE(constant_time_equal("abcd", "abc"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

// Status and kind of reply for each request form: routing, normalisation and method rules.
TEST(CompanionRouting, PathsReachTheirEndpoints) {
  CompanionFixture fixture;
  // The file exists under static/api, yet GET /api/x.txt below gets "Unknown API endpoint": API
  // paths never fall back to static files.
  write_text(fixture.static_dir() / "api" / "x.txt", "static under api\n");
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* expect_in_body;
  };
  // GET "/api" and "/api/" are not API paths, so they reach the static files and get "File not
  // found"; "/API/state" does too because case is kept. Percent escapes are not decoded for API
  // routing ("/api/st%61te"). A POST outside the API gets "Unknown endpoint", and PUT gets 501.
  const Case kCases[] = {
      {"GET", "/api/state", 200, "\"config\": "},
      {"GET", "/api/state/", 200, "\"config\": "},
      {"GET", "/api/state//", 200, "\"config\": "},
      {"GET", "/api/agent/", 200, "\"prompt_bundle\": "},
      {"GET", "/api/agent/context/index", 200, "\"prompt_bundle\": "},
      {"GET", "/api/agent/help/index/", 200, "\"example_curl\": "},
      {"GET", "/api/auth/status?x=1", 200, "\"required\": "},
      {"GET", "/", 200, "<title>网页</title>"},
      {"GET", "/?x=1", 200, "<title>网页</title>"},
      {"GET", "/index.html", 200, "<title>网页</title>"},
      {"GET", "/api", 404, "File not found"},
      {"GET", "/api/", 404, "File not found"},
      {"GET", "/api/x.txt", 404, "Unknown API endpoint"},
      {"GET", "/API/state", 404, "File not found"},
      {"GET", "/api/chat", 404, "Unknown API endpoint"},  // a POST path
      {"GET", "/api/st%61te", 404, "Unknown API endpoint"},
      {"POST", "/api/state", 404, "Unknown API endpoint"},
      {"POST", "/api", 404, "Unknown endpoint"},
      {"POST", "/api/", 404, "Unknown endpoint"},
      {"POST", "/index.html", 404, "Unknown endpoint"},
      {"POST", "/api/chat/reset/", 200, "\"session_id\": \"\""},
      {"PUT", "/api/state", 501, "Unsupported method"},
  };
  for (const auto& c : kCases) {
    // A POST carries Content-Length: 0 so the server does not wait for a body, and Connection:
    // close ends each exchange.
    const std::string request =
        std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
        (std::string(c.method) == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    const std::optional<HttpResponse> response = fixture.client().exchange(request);
    ASSERT_TRUE(response) << c.method << " " << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    EXPECT_NE(response->body.find(c.expect_in_body), std::string::npos)
        << c.method << " " << c.target << ": " << response->body.substr(0, 200);
  }
}

TEST(CompanionRouting, UnauthorisedCallersMeetTheGateInTheSpecifiedOrder) {
  if (!can_bind_source(kRemote)) GTEST_SKIP() << "no second loopback address here";
  CompanionFixture fixture(with_token);
  const auto remote = fixture.client(kRemote);
  const std::string unauthorized =
      R"({"ok": false, "error": "unauthorized", "message": "auth required"})";
  struct Case {
    const char* title;
    HttpResponse response;
    int status;
    const char* body;  // exact, or "" to check only the status
  };
  // Each request is sent while the array is built, in the listed order. The order of checks shown:
  // a POST body is parsed before the gate, so a lone brace gets 400 even without a token; the gate
  // comes before the unknown-path 404 for both GET and POST; auth status and static files stay
  // open; login compares the trimmed token; a caller that passes the gate but is not local gets
  // 403 on a local-only endpoint.
  const Case kCases[] = {
      {"GET API", remote.get("/api/events"), 401, unauthorized.c_str()},
      {"unknown GET API path", remote.get("/api/nothing"), 401, unauthorized.c_str()},
      {"auth status", remote.get("/api/auth/status"), 200,
       R"({"required": true, "authorized": false})"},
      {"static files need none", remote.get("/"), 200, ""},
      {"lone brace before the gate", remote.post("/api/chat", "{"), 400,
       R"({"ok": false, "error": "invalid_json"})"},
      {"unknown POST API path", remote.post("/api/nothing", "{}"), 401, unauthorized.c_str()},
      {"POST endpoint", remote.post("/api/chat/reset", "{}"), 401, unauthorized.c_str()},
      {"login with a wrong token", remote.post("/api/auth/login", R"({"token":"x"})"), 401,
       R"({"ok": false})"},
      {"login with the token", remote.post("/api/auth/login", R"({"token":" s3cret-Token "})"), 200,
       R"({"ok": true})"},
      {"query token", remote.get("/api/events?auth_token=s3cret-Token"), 200, ""},
      {"header token", remote.get("/api/sessions", {{"Kestrune", kToken}}), 200, ""},
      {"authorised unknown POST path", remote.post("/api/nothing", "{}", {{"Kestrune", kToken}}),
       404, ""},
      {"authorised but not local",
       remote.post("/api/desktop/open-config-dir", std::nullopt, {{"X-Bridge-Token", kToken}}), 403,
       R"({"ok": false, "error": "local_only"})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.response.status, c.status) << c.title;
    // An empty expected body has a zero first byte, so only the status is compared.
    if (*c.body) {
      EXPECT_EQ(c.response.body, c.body) << c.title;
    }
  }
  // The same server asked from the local address reports itself authorised without any token.
  const HttpResponse local = fixture.client().get("/api/auth/status");
  EXPECT_EQ(local.body, R"({"required": true, "authorized": true})");
}

TEST(CompanionReplies, JsonBytesAndHeaders) {
  CompanionFixture fixture;
  // One inserted event gives /api/sessions a non-empty list to render.
  fixture.insert({kestrune::testing::recent_event("项目群", "韦青", "预算表已提交")});
  const HttpResponse response = fixture.client().get("/api/sessions");
  EXPECT_EQ(response.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
  EXPECT_EQ(response.header("Connection"), "close");
  // The server sends no CORS header.
  EXPECT_FALSE(response.header("Access-Control-Allow-Origin"));
  EXPECT_NE(
      response.body.find("{\"sessions\": [{\"session_name\": \"项目群\", \"message_count\": 1, "),
      std::string::npos);
  EXPECT_EQ(response.body.find("\\u"), std::string::npos);
  // On this UTF-8 body text::length is smaller than the byte count, so a Content-Length equal to
  // body.size() proves it counts bytes.
  EXPECT_LT(text::length(response.body), response.body.size());  // the length counts bytes
  // No header other than these four may appear.
  for (const auto& [name, value] : response.headers)
    EXPECT_TRUE(name == "Content-Type" || name == "Content-Length" || name == "Connection" ||
                name == "Date")
        << name;
}

TEST(CompanionReplies, PostBodyForms) {
  CompanionFixture fixture;
  const auto client = fixture.client();
  // No body and no Content-Length: the body is an empty object.
  EXPECT_EQ(client.post("/api/chat/reset", std::nullopt).body, R"({"ok": true, "session_id": ""})");
  EXPECT_EQ(client.post("/api/chat/reset", "").body, R"({"ok": true, "session_id": ""})");
  // Invalid JSON gets a 400 reply rather than a dropped connection.
  EXPECT_EQ(client.post("/api/chat/reset", "[").status, 400);
  // Valid JSON that is not an object, read by the endpoint: no reply, and a report.
  EXPECT_FALSE(client.exchange("POST /api/chat/reset HTTP/1.0\r\nContent-Length: 2\r\n\r\n[]"));
  // Not UTF-8: no reply either.
  EXPECT_FALSE(client.exchange(
      "POST /api/chat/reset HTTP/1.0\r\nContent-Length: 16\r\n\r\n{\"session_id\":\"\xff\"}"));
  // One report for each of the two requests that got no reply; the 400 above added none.
  EXPECT_EQ(fixture.reports().size(), 2u);
  // The server goes on.
  EXPECT_EQ(client.get("/api/auth/status").status, 200);
}

TEST(CompanionReplies, FailedRequestsEndWithoutAReply) {
  CompanionFixture fixture;
  const auto client = fixture.client();
  // Hours that are not whole numbers make the request fail with no reply.
  EXPECT_FALSE(client.exchange("GET /api/events?hours=abc HTTP/1.0\r\n\r\n"));
  EXPECT_FALSE(client.exchange("GET /api/sessions?hours=1.5 HTTP/1.0\r\n\r\n"));
  // Without the configuration file even auth status fails, while static files below still work.
  fs::remove(fixture.config_path());
  EXPECT_FALSE(client.exchange("GET /api/auth/status HTTP/1.0\r\n\r\n"));
  const std::vector<std::string> reports = fixture.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[0].find("GET /api/events"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("hours"), std::string::npos) << reports[0];
  // Static files need no configuration.
  EXPECT_EQ(client.get("/").status, 200);
}

TEST(StaticFiles, TypesAndTraversal) {
  CompanionFixture fixture;
  write_text(fixture.static_dir() / "js" / "app.js", "export {};\n");
  write_text(fixture.static_dir() / "styles.css", "body{}\n");
  write_text(fixture.static_dir() / "icon.SVG", "<svg/>\n");
  write_text(fixture.static_dir() / "blob.bin", "\x01\x02");
  write_text(fixture.static_dir() / "sub" / "index.html", "<p>sub</p>\n");
  write_text(fixture.root() / "secret.txt", "outside\n");
  fs::create_symlink(fixture.root() / "secret.txt", fixture.static_dir() / "link.txt");
  struct Case {
    const char* target;
    int status;
    const char* content_type;
  };
  // The cases show: extensions match without regard to case; an unknown extension is octet-stream;
  // a directory with a trailing slash serves its index.html, while the same directory without the
  // slash is 404; escapes are decoded for static paths; a dot-dot segment is refused even when
  // decoded or still inside the folder; a symlink leading outside is refused, as is an encoded
  // NUL.
  const Case kCases[] = {
      {"/js/app.js", 200, "text/javascript; charset=utf-8"},
      {"/styles.css?v=2", 200, "text/css; charset=utf-8"},
      {"/icon.SVG", 200, "image/svg+xml"},
      {"/blob.bin", 200, "application/octet-stream"},
      {"/sub/", 200, "text/html; charset=utf-8"},
      {"/%73tyles.css", 200, "text/css; charset=utf-8"},
      {"/missing.js", 404, nullptr},
      {"/sub", 404, nullptr},
      {"/../secret.txt", 404, nullptr},
      {"/js/../../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/%2E%2E%2Fsecret.txt", 404, nullptr},
      {"/js/%2e%2e/styles.css", 404, nullptr},
      {"/link.txt", 404, nullptr},
      {"/styles.css%00.png", 404, nullptr},
  };
  for (const auto& c : kCases) {
    const HttpResponse response = fixture.client().get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    if (c.content_type) {
      EXPECT_EQ(response.header("Content-Type"), c.content_type) << c.target;
    }
    // No case may return the text of the file outside the folder.
    EXPECT_EQ(response.body.find("outside"), std::string::npos) << c.target;
  }
  // Binary content comes back byte for byte.
  EXPECT_EQ(fixture.client().get("/blob.bin").body, "\x01\x02");
}

TEST(StaticFiles, ResolvedPathStaysInsideTheFolder) {
  CompanionFixture fixture;
  // A resolved path is canonical; a path that leaves the folder resolves to nothing.
  EXPECT_EQ(resolve_static_path(fixture.static_dir(), "/index.html"),
            fs::canonical(fixture.static_dir() / "index.html"));
  EXPECT_FALSE(resolve_static_path(fixture.static_dir(), "/./../bridge.config.json"));
  EXPECT_EQ(content_type_for("a/b/page.HTML"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace kestrune
