/*
 * Runs a blocking libcurl GET whose callbacks share one Transfer on the caller's stack. Body bytes
 * go from on_body() into a pending buffer and leave it for the sink in full blocks; http_get()
 * delivers the remainder after the transfer has succeeded. A callback cannot throw through
 * libcurl, so it records its reason in the Transfer and returns a value that stops the transfer.
 * http_get() then turns that record into an exception, after the handle and header list have been
 * freed.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/event_flag.h"

namespace velmora {

namespace {

// Concurrent first requests wait here until the one initialisation has finished, so no handle is
// created before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpSink* sink = nullptr;
  const HttpProgress* progress = nullptr;
  const EventFlag* cancel = nullptr;
  CURL* handle = nullptr;

  HttpResponse response;
  QByteArray pending;
  std::int64_t accepted = 0;  // bytes taken from the wire (delivered or pending)
  int error_status = 0;
  bool cancelled = false;
  std::exception_ptr failure;  // thrown by the sink or the observer

  // The count grows after the sink returns, so a block the sink refused by throwing is not counted
  // as received.
  void deliver(const QByteArray& block) {
    (*sink)(block);
    response.received += block.size();
    if (*progress) (*progress)(response.received, response.content_length);
  }

  void flush_full_blocks() {
    // A block size of 0 is raised to 1; otherwise the loop below would remove nothing and never
    // end.
    const auto block = static_cast<qsizetype>(std::max<std::size_t>(1, request->block_bytes));
    while (pending.size() >= block) {
      deliver(pending.left(block));
      pending.remove(0, block);
    }
  }
};

// libcurl calls this once per header line. The return value must equal the offered length, since
// anything else aborts the transfer, so unusable lines are still reported as consumed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const QByteArray line = QByteArray(data, static_cast<qsizetype>(length)).trimmed();
  if (line.startsWith("HTTP/")) {
    // A new response (after a redirect) starts: its headers replace the old ones.
    transfer->response.content_length.reset();
    return length;
  }
  const qsizetype colon = line.indexOf(':');
  if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
    transfer->response.content_length = parse_content_length(line.mid(colon + 1).trimmed());
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) {
    // An error page is never handed on as if it were the requested file, and
    // neither is the page of a redirect that names no target (the bodies of
    // redirects that are followed never reach this function).
    transfer->error_status = static_cast<int>(status);
    return 0;
  }
  if (transfer->cancel && transfer->cancel->is_set()) {
    transfer->cancelled = true;
    return 0;
  }
  size_t take = length;
  const auto& cap = transfer->request->max_body_bytes;
  // With a cap of 100 and 90 bytes accepted, a chunk of 30 gives take = 10. A body of exactly 100
  // bytes is not marked as truncated, because the mark needs at least one byte beyond the cap.
  if (cap && transfer->accepted + static_cast<std::int64_t>(length) > *cap) {
    take = static_cast<size_t>(std::max<std::int64_t>(0, *cap - transfer->accepted));
    transfer->response.truncated = true;
  }
  // The sink and the observer run inside this call, and their exceptions must not unwind through
  // libcurl's C frames. They are kept here and rethrown by http_get().
  try {
    transfer->pending.append(data, static_cast<qsizetype>(take));
    transfer->accepted += static_cast<std::int64_t>(take);
    transfer->flush_full_blocks();
  } catch (...) {
    transfer->failure = std::current_exception();
    return 0;
  }
  // Returning less than offered ends the transfer; after the cap that is the point.
  return take == length ? length : 0;
}

// libcurl also calls this while no data arrives, so a cancel takes effect during connecting or a
// stall, when on_body() is not called.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancel && transfer->cancel->is_set()) {
    transfer->cancelled = true;
    return 1;
  }
  return 0;
}

QString curl_message(CURLcode code, const char* detail) {
  QString text = QString::fromUtf8(detail).trimmed();
  if (text.isEmpty()) text = QString::fromUtf8(curl_easy_strerror(code));
  return text;
}

}  // namespace

std::optional<std::int64_t> parse_content_length(const QByteArray& value) {
  // Eighteen digits always fit into 64 signed bits, so the conversion below cannot overflow.
  // Signs, spaces and lists such as "5, 5" fail the digit check.
  if (value.isEmpty() || value.size() > 18) return std::nullopt;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return value.toLongLong();
}

HttpResponse http_get(const HttpRequest& request, const HttpSink& sink, const HttpProgress& progress,
                      const EventFlag* cancel) {
  global_init();
  CURL* handle = curl_easy_init();
  if (!handle) throw HttpError(QStringLiteral("HTTP-Client konnte nicht gestartet werden."));

  Transfer transfer;
  transfer.request = &request;
  transfer.sink = &sink;
  transfer.progress = &progress;
  transfer.cancel = cancel;
  transfer.handle = handle;

  const QByteArray url = request.url.toUtf8();
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).constData());
  }
  char detail[CURL_ERROR_SIZE] = {0};
  // Clamped to 1 because libcurl reads a connect time-out of 0 as its own default, not as no
  // waiting.
  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
  // The idle limit takes whole seconds, so it is rounded up: 1500 ms gives (1500 + 999) / 1000 =
  // 2.
  const long idle_seconds = std::max<long>(1, (timeout_ms + 999) / 1000);

  curl_easy_setopt(handle, CURLOPT_URL, url.constData());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which is unsuitable when transfers run on
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, idle_seconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  // The status has to be read before the clean-up frees the handle; the header list must outlive
  // the transfer because libcurl does not copy it.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  transfer.response.status = static_cast<int>(status);

  // The recorded reasons come before the libcurl code: a stop made by a callback shows up there
  // only as a general write or abort error.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.cancelled) throw HttpError(QStringLiteral("Übertragung abgebrochen."), 0, true);
  // An error answer without a body never reaches on_body(), so its status is picked up here.
  if (transfer.error_status == 0 && status >= 300) transfer.error_status = static_cast<int>(status);
  if (transfer.error_status) {
    throw HttpError(QStringLiteral("HTTP %1").arg(transfer.error_status), transfer.error_status);
  }
  // A write error after the cap is our own stop and counts as success; any other failure is still
  // thrown.
  const bool cut_at_cap = transfer.response.truncated && code == CURLE_WRITE_ERROR;
  if (code != CURLE_OK && !cut_at_cap) throw HttpError(curl_message(code, detail));

  // With blocks of 262144, a body of 300000 bytes leaves 37856 for this call. After a failed
  // transfer this point is not reached, so the remainder is dropped.
  if (!transfer.pending.isEmpty()) transfer.deliver(transfer.pending);
  return transfer.response;
}

// `response` is written only on success; when http_get() throws, it keeps its old content.
QByteArray http_get_bytes(const HttpRequest& request, HttpResponse* response, const EventFlag* cancel) {
  QByteArray body;
  const HttpResponse result = http_get(
      request, [&body](const QByteArray& block) { body.append(block); }, {}, cancel);
  if (response) *response = result;
  return body;
}

}  // namespace velmora
