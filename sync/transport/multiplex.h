#pragma once

// Internal to the HTTP connection (http.cpp): requests of many threads as streams of one
// HTTP/2 connection. Nothing outside sync/transport includes it.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/core/records.h"

namespace velto {

class Multiplexer;

// What the thread that asked for a transfer does with it while the multiplexer's thread
// drives it: every callback of the request runs here, on the asking thread, so that a wait
// (a bandwidth cap) or slow work (a disk write, a parse) holds up this stream alone.
struct RelayHooks {
  // A header line, as a header callback of curl takes it; this one runs on the multiplexer's
  // thread, and must not wait.
  std::function<std::size_t(char* data, std::size_t size)> header;
  // The final status is in, before any of the body: false stops the transfer.
  std::function<bool(long status)> answer;
  // A piece of the body: what was taken, as a write callback of curl returns it.
  std::function<std::size_t(long status, char* data, std::size_t size)> body;
  // Up to `size` bytes of the request body into `buf`, as a read callback of curl returns it.
  std::function<std::size_t(char* buf, std::size_t size)> fill;
  std::uint64_t body_bytes = 0;  // the request body's size: no more than that is read at once
};

// The requests of one unit of work to one server. Over https, where the server offers HTTP/2
// and has not failed with it, they travel as streams of a few connections driven by a thread of
// its own (started with the first such request); elsewhere each goes on its own connection.
// Every method may be called from any thread.
// Whether the server of `url` offered HTTP/2 and failed with it earlier in this process
// (Multiplexer::give_up): its requests then go over HTTP/1.1.
bool http2_given_up(std::string_view url);

// One transfer on the shared connection. Guarded by the multiplexer's mutex, except where
// said otherwise.
struct Relay {
  Multiplexer* owner = nullptr;
  CURL* handle = nullptr;
  const RelayHooks* hooks = nullptr;
  std::condition_variable changed;  // the asking thread waits on it
  std::string incoming;             // body bytes the asking thread has not taken yet
  long status = 0;                  // of the answer those bytes belong to
  std::optional<long> answer;       // a final status that waits for hooks.answer
  bool write_paused = false;
  // The request body: read ahead by the asking thread, handed to curl from `sent` on.
  bool uploading = false;
  std::string outgoing;
  std::size_t sent = 0;
  bool read_end = false;
  bool read_failed = false;
  bool read_paused = false;
  bool resume_asked = false;
  bool cancel_asked = false;
  CURLcode cancel_result = CURLE_OK;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool in_multi = false;  // the multiplexer's thread alone
};

class Multiplexer {
 public:
  // Requests in flight at most, as streams of up to CONNECTIONS connections, MOST_STREAMS /
  // CONNECTIONS on each; the server's own limit (SETTINGS_MAX_CONCURRENT_STREAMS) holds too,
  // as curl keeps to it. No more: this libcurl (7.88) asks the system about every stream of a
  // connection at each event on it, so its processor time grows with the streams in flight
  // (an idle pass over 2,000 folders took twice the processor time of HTTP/1.1 with 100).
  // Not all on one: Apache serves the streams of one connection with fewer workers at once
  // than it serves connections (on loopback, 2,000 listings took 3.2 to 3.9 s as 32 streams
  // of one connection, 2.4 to 3.0 s on four, 2.2 to 2.7 s over HTTP/1.1).
  static constexpr std::size_t MOST_STREAMS = 32;
  static constexpr std::size_t CONNECTIONS = 4;
  // Request bodies from this size on go over HTTP/1.1 on connections of their own, at most
  // MOST_OWN_CONNECTIONS at once: a server's HTTP/2 window for what it receives (Apache's is
  // small) holds a stream to a few windows a round trip, where TCP's grows; measured through
  // 80 ms, four uploads of 32 MiB took 21.7 s as streams of one connection and 5.5 s on four.
  static constexpr std::uint64_t OWN_CONNECTION_BODY = 1 << 20;
  static constexpr std::size_t MOST_OWN_CONNECTIONS = 16;

  explicit Multiplexer(HttpVersion wanted);
  ~Multiplexer();  // no transfer may still run
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  HttpVersion wanted() const { return wanted_; }
  // Whether a request to `url` goes over the shared connections: https, HTTP/2 not refused by
  // the setting, nor given up on for this server, nor answered as HTTP/1 by it.
  bool carries(std::string_view url) const;
  // Whether the server answered over HTTP/2 and still does: many requests may then be in flight.
  bool multiplexing() const;
  // Runs `handle` on the shared connections to its end and returns curl's result; blocks.
  // Replaces the handle's header, write and read callbacks with its own; `hooks` take their
  // work. Nothing, with nothing done, when no thread could be started to drive it.
  std::optional<CURLcode> perform(CURL* handle, const RelayHooks& hooks);
  // Notes what a request learnt: the version it was answered in (1 or 2, 0 for none).
  void learn(int http_major);
  // The server of `url` offers HTTP/2 but failed with it (`reason`): unless HTTP/2 was asked
  // for, its requests go over HTTP/1.1 from now on, for the rest of the process; one line on
  // standard error says so. False when HTTP/2 stays.
  bool give_up(std::string_view url, const std::string& reason);
  // Waits until fewer than MOST_OWN_CONNECTIONS requests hold a connection of their own, then
  // holds one until leave_own.
  void enter_own();
  void leave_own();

 private:
  bool start_thread();  // with mutex_ held; false when no thread could be started
  void drive();
  // Waits for a socket curl watches, a timer of curl's or wake(), and lets curl act on it.
  void wait_and_act();
  void wake();
  // With mutex_ held: ends `relay`'s transfer with `result`, as soon as the thread can.
  void cancel(Relay& relay, CURLcode result);
  void resume(Relay& relay);  // with mutex_ held

  const HttpVersion wanted_;
  std::atomic<int> answered_major_{0};
  std::atomic<bool> given_up_{false};

  std::mutex mutex_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  bool stopping_ = false;
  std::vector<Relay*> adding_;
  std::vector<Relay*> resuming_;
  std::vector<Relay*> cancelling_;
  std::size_t own_ = 0;
  std::condition_variable own_left_;

  // The multiplexer's thread alone, after it started: the sockets curl asks to watch (for
  // CURL_POLL_IN, _OUT or both), and when curl wants to act on its timers.
  int wake_fd_ = -1;  // an eventfd that wake() writes to
  std::map<curl_socket_t, int> watched_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  friend int watch_socket(CURL*, curl_socket_t, int, void*, void*);
  friend int set_timer(CURLM*, long, void*);

  friend std::size_t relay_header(char*, std::size_t, std::size_t, void*);
  friend std::size_t relay_write(char*, std::size_t, std::size_t, void*);
  friend std::size_t relay_read(char*, std::size_t, std::size_t, void*);
};

}  // namespace velto
