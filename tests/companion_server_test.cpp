#include "companion_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/background_process.hpp"
#include "support/companion_fixture.hpp"

namespace kestrune {
namespace {

using kestrune::testing::BackgroundKestrune;
using kestrune::testing::CompanionFixture;
using kestrune::testing::HttpClient;
using kestrune::testing::HttpResponse;
using kestrune::testing::run_kestrune;
using kestrune::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// Waits until the server closes the connection; false when it is still open at the deadline.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  char byte = 0;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

std::uint16_t free_port() {
  CompanionFixture probe;
  return probe.port();
}

TEST(CompanionServer, BodyOverTheCapGets413BeforeItIsRead) {
  CompanionFixture fixture;
  const HttpClient client = fixture.client();
  // Only the head is sent; the reply must come without the megabytes.
  const std::optional<HttpResponse> declared =
      client.exchange("POST /api/chat HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n",
                      std::chrono::seconds(5));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(
      declared->body,
      R"({"ok": false, "error": "payload_too_large", "message": "the request body is over 1 MiB"})");
  // Chunked, so the size only shows as it arrives: past the cap the connection is closed, as
  // no reply can be sent in the middle of a body.
  const std::string chunk(64 * 1024, 'x');
  std::string chunked = "POST /api/chat HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + chunk + "\r\n";
  EXPECT_FALSE(client.exchange(chunked, std::chrono::seconds(10)));
  // At the cap itself the body is read and parsed.
  const std::string at_cap = "{\"session_id\": \"" + std::string(1048576 - 18, 'a') + "\"}";
  ASSERT_EQ(at_cap.size(), 1048576u);
  EXPECT_EQ(client.post("/api/chat/reset", at_cap).status, 200);
  // A POST outside the API is refused before even the size is looked at.
  EXPECT_EQ(
      client.exchange("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 9999999\r\n\r\n")->status,
      404);
}

TEST(CompanionServer, SilentAndSlowConnectionsAreDropped) {
  CompanionFixture fixture(
      {}, [](CompanionOptions& options) { options.connection_timeout = std::chrono::seconds(1); });
  const HttpClient client = fixture.client();
  const int silent = client.connect_raw();
  const int half = client.connect_raw();
  const std::string head = "GET /api/state HTTP/1.1\r\nHost: h\r\n";
  ASSERT_EQ(::send(half, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(closed_within(silent, std::chrono::seconds(5)));
  EXPECT_TRUE(closed_within(half, std::chrono::seconds(5)));
  ::close(silent);
  ::close(half);
  EXPECT_EQ(client.get("/api/auth/status").status, 200);
}

TEST(CompanionServer, ServesRequestsSideBySide) {
  CompanionFixture fixture;
  // A connection that has not finished its request must not hold up others.
  const int pending = fixture.client().connect_raw();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (fixture.client().get("/api/events").status == 200) ++ok;
    });
  for (auto& thread : threads) thread.join();
  ::close(pending);
  EXPECT_EQ(ok, 8);
}

TEST(CompanionServer, StopFromAnotherThreadEndsWaitAndFreesThePort) {
  std::uint16_t port = 0;
  {
    CompanionFixture fixture;
    port = fixture.port();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fixture.server().stop();
    });
    fixture.server().wait();
    stopper.join();
    fixture.server().stop();  // a second stop does nothing
    EXPECT_THROW(fixture.client().connect_raw(), std::runtime_error);
  }
  // The port can be bound again at once.
  CompanionFixture again({}, [port](CompanionOptions& options) { options.port = port; });
  EXPECT_EQ(again.client().get("/api/auth/status").status, 200);
  // But not by a second server while the first listens.
  EXPECT_THAT([&] { CompanionFixture({}, [port](CompanionOptions& o) { o.port = port; }); },
              ::testing::ThrowsMessage<CompanionError>(HasSubstr("Address already in use")));
}

TEST(CompanionServer, RefusesPortsOutOfRange) {
  EXPECT_THAT([] { CompanionFixture({}, [](CompanionOptions& o) { o.port = 70000; }); },
              ::testing::ThrowsMessage<CompanionError>(HasSubstr("0-65535")));
}

TEST(CompanionCommand, PrintsTheStartLineAndStopsOnInterrupt) {
  TempDir dir;
  ASSERT_EQ(run_kestrune({"init", "--dir", dir.path().string()}, dir.path(), dir.path()).exit_code,
            0);
  const std::uint16_t port = free_port();
  BackgroundKestrune companion({"companion", "--host", "127.0.0.1", "--port", std::to_string(port)},
                               dir.path(), dir.path());
  // The start line is printed once listening, so the first request may race it: retry.
  std::optional<HttpResponse> status;
  for (int attempt = 0; attempt < 200 && !status; ++attempt) {
    try {
      status = HttpClient(port).get("/api/auth/status");
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"required": false, "authorized": true})");
  companion.send(SIGINT);
  const ToolRun run = companion.wait();
  EXPECT_EQ(run.outcome, ToolRun::Outcome::exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stdout_text,
            "Companion server listening on http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(run.stderr_text, "");  // no request log
}

TEST(CompanionCommand, PortInUseEndsWithTheSystemsReason) {
  CompanionFixture holder;
  TempDir dir;
  ASSERT_EQ(run_kestrune({"init", "--dir", dir.path().string()}, dir.path(), dir.path()).exit_code,
            0);
  const ToolRun run =
      run_kestrune({"companion", "--host", "127.0.0.1", "--port", std::to_string(holder.port())},
                   dir.path(), dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_THAT(run.stderr_text, HasSubstr("Address already in use"));
}

}  // namespace
}  // namespace kestrune
