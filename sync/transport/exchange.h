#pragma once

// Internal to the HTTP connection (http.cpp): one transfer while it runs, and curl's callbacks
// that fill it in and keep its time-outs. Nothing outside sync/transport includes it.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sync/transport/http.h"

namespace velto {

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{600'000};

// A transfer while it runs: the caller's record and the bookkeeping of the time-outs. Over a
// shared connection, curl's thread runs on_header and on_progress while the asking thread runs
// on_body and on_read (relay.cpp); the fields both touch are atomic.
struct Exchange {
  Transfer& t;
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout{REQUEST_TIMEOUT};
  // Moved on by the thread that takes the body while the one that drives the transfer checks
  // it, when the two differ (a stream of a shared connection).
  std::atomic<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds stall{STALL_LIMIT};
  // When a byte last moved either way. While `busy`, the asking thread takes a piece of the
  // body or reads one to send (a cap may make it wait): a stream held for that meanwhile is no
  // stall of the network.
  std::atomic<std::chrono::steady_clock::time_point> last_move = std::chrono::steady_clock::now();
  std::atomic<bool> busy{false};
  std::uint64_t last_total = 0;  // the bytes moved by then; on_progress's alone
  std::size_t discarded = 0;
  bool gave_up_body = false;
  bool timed_out = false;
  std::uint64_t counted = 0;  // of the bytes moved, those already added to `t.moved`
  // When the last byte of a request body went, and when the answer's status line came.
  std::optional<std::chrono::steady_clock::time_point> body_sent{};
  std::optional<std::chrono::steady_clock::time_point> answered{};
  bool final_status = false;  // the headers of the final answer are all in
  long status = 0;            // of the answer a relayed piece of body belongs to; 0: ask the handle

  // The clocks start again, for the same request sent anew.
  void restart();
};

// curl's callbacks, `user` being the Exchange.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_read(char* buf, std::size_t size, std::size_t count, void* user);
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);

}  // namespace velto
