#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace velmora {

class EventFlag;

// One blocking GET on the calling thread (libcurl). Redirects are followed
// (release downloads are redirected to a storage host), only over http/https.
struct HttpRequest {
  QString url;
  std::vector<std::pair<QByteArray, QByteArray>> headers;  // name, value
  // Connecting, and every stretch without a single received byte, may last at
  // most this long; a slow but steady download is not cut off.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // At most this many body bytes are read; a longer body is cut off there and
  // the response says so. Absent: no cap.
  std::optional<std::int64_t> max_body_bytes;
  // The body reaches the sink in blocks of this size (the last may be shorter).
  std::size_t block_bytes = 262144;
};

struct HttpResponse {
  int status = 0;
  // The "Content-Length" header when it consists only of digits.
  std::optional<std::int64_t> content_length;
  std::int64_t received = 0;  // body bytes handed on
  bool truncated = false;     // the body went on beyond max_body_bytes
};

// A transfer failure: no connection, time-out, an HTTP error status (then
// `status` holds it), a refused sink write or a cancel.
class HttpError : public Error {
 public:
  HttpError(const QString& message, int status = 0, bool cancelled = false)
      : Error(message), status_(status), cancelled_(cancelled) {}
  int status() const { return status_; }
  bool cancelled() const { return cancelled_; }

 private:
  int status_;
  bool cancelled_;
};

// Gets one block of body bytes; throwing stops the transfer and the exception
// reaches the caller of get() unchanged.
using HttpSink = std::function<void(const QByteArray& block)>;
// Called after every block with the bytes so far and the announced total.
using HttpProgress = std::function<void(std::int64_t received, std::optional<std::int64_t> total)>;

// Streams the body of `request.url` into `sink`. Statuses of 300 and above
// (after following redirects) throw HttpError before any body byte reaches the sink.
HttpResponse http_get(const HttpRequest& request, const HttpSink& sink, const HttpProgress& progress = {},
                      const EventFlag* cancel = nullptr);

// Collects the body in memory (bounded by max_body_bytes when set).
QByteArray http_get_bytes(const HttpRequest& request, HttpResponse* response = nullptr,
                          const EventFlag* cancel = nullptr);

// The value of a Content-Length header when it is made of ASCII digits only.
std::optional<std::int64_t> parse_content_length(const QByteArray& value);

}  // namespace velmora
