/*
 * Checks the blocking HTTP download call against real sockets. A successful body travels in blocks
 * to a sink while a second callback reports progress; error answers, timeouts and cancellation
 * come back as HttpError, and an error page must not reach the sink. The fixture serves one
 * generated file whose size and content the tests know, so blocks, caps and totals can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

#include "base/errors.h"
#include "base/event_flag.h"
#include "base/http_client.h"
#include "release_fixture.h"

namespace velmora {
namespace {

using test::LocalSite;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { site_.put(QStringLiteral("/file.bin"), body_); }
  HttpRequest request(const QString& path) const {
    HttpRequest request;
    request.url = site_.url(path);
    request.timeout = std::chrono::seconds(5);
    return request;
  }

  // The size is deliberately no multiple of the block size used below, so the last block is a
  // short one.
  QByteArray body_ = test::sample_bytes(600000, 7);
  LocalSite site_;
};

TEST_F(HttpClientTest, StreamsTheBodyInBlocksWithProgress) {
  HttpRequest get = request(QStringLiteral("/file.bin"));
  // 600000 bytes in blocks of 262144 give two full blocks and a rest of 75712. The sink must see
  // exactly these sizes, whatever pieces the network delivers.
  get.block_bytes = 262144;
  std::vector<qsizetype> blocks;
  QByteArray received;
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> reports;
  const HttpResponse response = http_get(
      get,
      [&](const QByteArray& block) {
        blocks.push_back(block.size());
        received.append(block);
      },
      [&](std::int64_t count, std::optional<std::int64_t> total) { reports.emplace_back(count, total); });
  EXPECT_EQ(received, body_);
  EXPECT_EQ(blocks, (std::vector<qsizetype>{262144, 262144, 600000 - 2 * 262144}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_length, 600000);
  EXPECT_FALSE(response.truncated);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::optional<std::int64_t>>{600000, 600000}));
}

TEST_F(HttpClientTest, SizeCapCutsTheBody) {
  struct Case {
    std::int64_t cap;
    qsizetype size;
    bool truncated;
  };
  // A body that just fits its cap is not truncated: 600000 of 600000 is whole, 599999 is cut. A
  // cap of 0 means an empty body marked as truncated, not "no limit".
  for (const Case& c :
       {Case{1000, 1000, true}, Case{600000, 600000, false}, Case{599999, 599999, true}, Case{0, 0, true}}) {
    SCOPED_TRACE(c.cap);
    HttpRequest get = request(QStringLiteral("/file.bin"));
    get.max_body_bytes = c.cap;
    HttpResponse response;
    const QByteArray body = http_get_bytes(get, &response);
    EXPECT_EQ(body, body_.left(c.size));
    EXPECT_EQ(response.truncated, c.truncated);
  }
}

TEST_F(HttpClientTest, FailuresAreHttpErrors) {
  // One flag is shared by all the failing requests, so a single call of the sink anywhere in this
  // test is noticed at the end.
  bool sink_called = false;
  auto sink = [&](const QByteArray&) { sink_called = true; };
  // A redirect without a target is no answer either: its page is not the file.
  for (int status : {300, 302, 403, 404, 429, 503}) {
    try {
      http_get(request(QStringLiteral("/status/%1/x").arg(status)), sink);
      ADD_FAILURE() << "no error for " << status;
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_FALSE(error.cancelled());
    }
  }
  EXPECT_FALSE(sink_called) << "an error page reached the sink";

  try {
    http_get(request(QStringLiteral("/missing.bin")), sink);
    ADD_FAILURE() << "missing file accepted";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 404);
  }

  // Nothing is expected to listen on port 1, so the connection itself fails and no HTTP status
  // exists.
  HttpRequest refused;
  refused.url = QStringLiteral("http://127.0.0.1:1/x");
  EXPECT_THROW(http_get(refused, sink), HttpError);
  // A local file must be refused because of its scheme; otherwise its content could come back like
  // a download.
  HttpRequest other_scheme;
  other_scheme.url = QStringLiteral("file:///etc/passwd");
  EXPECT_THROW(http_get(other_scheme, sink), HttpError);
  EXPECT_FALSE(sink_called);
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  // The kernel accepts the connection into the backlog; nobody ever replies.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  HttpRequest get;
  get.url = QStringLiteral("http://127.0.0.1:%1/x").arg(silent.serverPort());
  get.timeout = std::chrono::seconds(1);
  try {
    http_get_bytes(get);
    ADD_FAILURE() << "silent server accepted";
  } catch (const HttpError& error) {
    // Status 0 means that no HTTP answer arrived, and cancelled() stays false, so callers can tell
    // a timeout from a user's cancel.
    EXPECT_EQ(error.status(), 0);
    EXPECT_FALSE(error.cancelled());
  }
}

TEST_F(HttpClientTest, CancelAndSinkFailuresStopTheTransfer) {
  site_.put(QStringLiteral("/big.bin"), test::sample_bytes(4 * 1048576, 9));
  HttpRequest get = request(QStringLiteral("/big.bin?rate=2000000"));
  get.block_bytes = 65536;
  EventFlag cancel;
  std::int64_t received = 0;
  try {
    // The body is 4 MiB, or 64 blocks of 65536, and the sink sets the flag on its first block. The
    // transfer must notice the flag between blocks and give up before the whole body has arrived.
    // The empty argument is the progress callback.
    http_get(
        get,
        [&](const QByteArray& block) {
          received += block.size();
          cancel.set();
        },
        {}, &cancel);
    ADD_FAILURE() << "cancel ignored";
  } catch (const HttpError& error) {
    EXPECT_TRUE(error.cancelled());
  }
  EXPECT_LT(received, 4 * 1048576);

  // An exception from the sink passes through with its own type. Wrapped in an HttpError, a full
  // disk would look like a network fault.
  EXPECT_THROW(http_get(get, [](const QByteArray&) { throw FileError(QStringLiteral("disk full")); }), FileError);
}

}  // namespace
}  // namespace velmora
