#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback.h"

namespace velto::test {

// One answer of the scripted server.
struct CannedResponse {
  int status = 200;
  std::string reason = "Canned";
  // Sent as they are, in order. "Content-Length" is added from the body unless given here
  // (or the status has no body: 1xx, 204, 304).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends only this many bytes of the body, then closes the connection.
  std::optional<std::size_t> close_after;
  // Sends the headers (and the body up to `close_after`, if set) and then nothing more,
  // keeping the connection open until the client leaves or the server stops.
  bool stall = false;
  // Reads the request and never answers.
  bool stall_before_headers = false;
  // Answers with "Connection: close" and closes the connection afterwards.
  bool close_connection = false;
  // Answers only once the server has received this many requests in all (or is stopped):
  // a client that does not send them at once waits for ever.
  std::size_t hold_until_requests = 0;
};

// A 207 listing naming `items` below the folder whose href is `root` (ending in "/"):
// "name/" is a folder, "name=tag" a file with that tag.
CannedResponse dav_listing(std::string_view root, const std::vector<std::string>& items);

// What the server received for one request.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// A tiny HTTP/1.1 server on 127.0.0.1 that answers from a queue of canned responses,
// keeps connections alive, and records every request it got. Each connection is served on
// its own thread; everything stops in the destructor.
class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Queues an answer; requests take queued answers in order, then the fallback.
  void reply(CannedResponse response);
  // Answers every request for `target` (as in the request line) with `response`, before
  // any queued answer.
  void reply_to(std::string target, CannedResponse response);
  // The same for the requests for `target` whose "Depth" header is `depth`, before those.
  void reply_to(std::string target, std::string depth, CannedResponse response);
  // The same for the requests for `target` that carry a condition (If-Match or
  // If-None-Match), before the answers by target alone.
  void reply_to_conditioned(std::string target, CannedResponse response);
  // The answer once the queue is empty (initially 500 with an empty body).
  void set_fallback(CannedResponse response);
  // Asks `answer` first for every request: what it returns is the answer, and nothing lets
  // the rules above decide. Called one request at a time, so it may keep state of its own (a
  // small server kept in memory) without a lock; it must not call back into this server.
  void answer_with(std::function<std::optional<CannedResponse>(const RecordedRequest&)> answer);

  // "http://127.0.0.1:PORT"
  std::string url() const { return listener_.url(); }
  int port() const { return listener_.port(); }
  std::vector<RecordedRequest> requests() const;
  int connections() const { return listener_.connections(); }

 private:
  void serve(int fd);
  CannedResponse next_response(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;  // a request was recorded, or the server stops
  bool stopping_ = false;
  std::function<std::optional<CannedResponse>(const RecordedRequest&)> answer_;
  std::map<std::string, CannedResponse> by_target_;
  std::map<std::pair<std::string, std::string>, CannedResponse> by_depth_;
  std::map<std::string, CannedResponse> by_condition_;
  std::deque<CannedResponse> queue_;
  CannedResponse fallback_;
  std::vector<RecordedRequest> requests_;
  // Last, so that it starts after the state its threads use and stops before that goes.
  LoopbackListener listener_{"scripted server", [this](int fd) { serve(fd); }};
};

}  // namespace velto::test
