/*
 * Answers HTTP requests with responses the test has set up, and records each request. `serve()`
 * loops over one connection: it reads a request, adds it to `requests_`, lets `next_response()`
 * choose the answer and sends it, with stalls or early closes where asked. `mutex_` guards the
 * answers and the record, which the test and the connections share, and `arrived_` wakes responses
 * that are held back until more requests have come.
 */
#include "tests/support/scripted_server.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

namespace velto::test {

namespace {

// 1xx, 204 and 304 have no body in HTTP, so they get neither body bytes nor an added
// Content-Length.
bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

// An item is "name=etag" for a file or "name/" for a folder. With the root "/dav/", "a.txt=e1"
// becomes the href "/dav/a.txt" with the ETag "e1" in quotes. Names go into the XML as they are,
// so they must already be escaped.
CannedResponse dav_listing(std::string_view root, const std::vector<std::string>& items) {
  std::string body = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n";
  for (const std::string& item : items) {
    const std::size_t eq = item.find('=');
    const bool folder = item.ends_with('/');
    body += "<d:response><d:href>" + std::string(root) + item.substr(0, eq) +
            "</d:href><d:propstat><d:prop>" +
            (folder ? "<d:resourcetype><d:collection/></d:resourcetype>"
                    : "<d:getetag>\"" + item.substr(eq + 1) + "\"</d:getetag>") +
            "</d:prop></d:propstat></d:response>\n";
  }
  CannedResponse answer;
  answer.status = 207;
  answer.reason = "Multi-Status";
  answer.body = body + "</d:multistatus>\n";
  return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The lengths are compared first, as `strncasecmp` alone would also accept a longer key that
    // merely begins with `name`.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// Set before anyone can know the port, so no request sees the default.
ScriptedServer::ScriptedServer() { fallback_.status = 500; }

ScriptedServer::~ScriptedServer() {
  {
    // Must come before `listener_.stop()`, which joins the threads: one held in `serve()` waits on
    // `arrived_`, not on `stop_fd`, and would never finish. Setting the flag under the mutex keeps
    // a thread that is about to wait from missing the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
  listener_.stop();
}

void ScriptedServer::reply(CannedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued responses are used up, one per request; those set by target, depth or condition stay
  // and answer again.
  queue_.push_back(std::move(response));
}

void ScriptedServer::reply_to(std::string target, CannedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  by_target_.insert_or_assign(std::move(target), std::move(response));
}

void ScriptedServer::reply_to(std::string target, std::string depth, CannedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  by_depth_.insert_or_assign({std::move(target), std::move(depth)}, std::move(response));
}

void ScriptedServer::reply_to_conditioned(std::string target, CannedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  by_condition_.insert_or_assign(std::move(target), std::move(response));
}

void ScriptedServer::set_fallback(CannedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(response);
}

void ScriptedServer::answer_with(
    std::function<std::optional<CannedResponse>(const RecordedRequest&)> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The first match wins, from the most specific to the least: the test's function, target with
// depth, conditional request, target, queue, fallback.
CannedResponse ScriptedServer::next_response(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (answer_) {
    // Runs with `mutex_` held, so the function must not call `requests()`, `reply()` or any other
    // method that locks it.
    if (std::optional<CannedResponse> own = answer_(request)) return std::move(*own);
  }
  // A request without a Depth header is looked up under "".
  const auto at_depth = by_depth_.find({request.target, request.header("Depth").value_or("")});
  if (at_depth != by_depth_.end()) return at_depth->second;
  if (request.header("If-Match") || request.header("If-None-Match")) {
    const auto at = by_condition_.find(request.target);
    if (at != by_condition_.end()) return at->second;
  }
  if (const auto at = by_target_.find(request.target); at != by_target_.end()) return at->second;
  if (queue_.empty()) return fallback_;
  CannedResponse r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void ScriptedServer::serve(int fd) {
  const int stop_fd = listener_.stop_fd();
  // Lives as long as the connection: bytes read beyond one request are the start of the next.
  std::string buf;
  for (;;) {
    std::optional<RequestHead> got = read_request_head(fd, stop_fd, buf);
    if (!got) return;
    RecordedRequest request;
    request.method = std::move(got->method);
    request.target = std::move(got->target);
    const std::string& head = got->text;
    // Starting at the first line end skips the request line. The last header has no line end after
    // it, so `npos` there means to take the rest.
    std::size_t line_end = head.find("\r\n");
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (auto length = request.header("Content-Length")) {
      const std::size_t want = std::stoull(*length);
      while (buf.size() < want) {
        if (!read_more(fd, stop_fd, buf)) return;
      }
      request.body = buf.substr(0, want);
      buf.erase(0, want);
    } else if (auto coding = request.header("Transfer-Encoding");
               coding && ::strcasecmp(coding->c_str(), "chunked") == 0) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          if (!read_more(fd, stop_fd, buf)) return;
        }
        const std::size_t size = std::stoull(buf.substr(0, eol), nullptr, 16);
        // Size line, data and the line end after each. For "5\r\nhello\r\n", `eol` is 1, 10 bytes
        // are needed and the data starts at 3. The chunk of size 0 ends the body.
        while (buf.size() < eol + 2 + size + 2) {
          if (!read_more(fd, stop_fd, buf)) return;
        }
        request.body.append(buf, eol + 2, size);
        buf.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();

    const CannedResponse response = next_response(request);
    // The request is already recorded and counts itself: with 2, the first request waits for a
    // second one.
    if (response.hold_until_requests > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      arrived_.wait(lock,
                    [&] { return stopping_ || requests_.size() >= response.hold_until_requests; });
    }
    if (response.stall_before_headers) return wait_for_end(fd, stop_fd);
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
      if (::strcasecmp(name.c_str(), "Content-Length") == 0) has_length = true;
      out += name + ": " + value + "\r\n";
    }
    // A Content-Length set by the test wins, so it may differ from the real size. HEAD gets the
    // length too, though no body follows.
    if (!has_length && has_body(response.status)) {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    if (response.close_connection) out += "Connection: close\r\n";
    out += "\r\n";
    const bool bodyless = !has_body(response.status) || request.method == "HEAD";
    // With a body of 10 bytes and `close_after` 4, the headers announce 10, 4 are sent, and the
    // return below closes the connection.
    const std::size_t send_body =
        bodyless ? 0 : std::min(response.body.size(), response.close_after.value_or(SIZE_MAX));
    out.append(response.body, 0, send_body);
    if (!send_all(fd, out)) return;
    if (response.stall) return wait_for_end(fd, stop_fd);
    if (response.close_after || response.close_connection) return;
  }
}

}  // namespace velto::test
