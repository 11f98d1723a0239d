#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::test {

// A port of 127.0.0.1 that nobody listens on at the moment (taken by binding port 0, then let
// go); 0 when none could be had.
int free_port();
// A socket connected to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

// Reads more bytes onto the end of `buf`; false when the peer left or `stop_fd` is readable.
bool read_more(int fd, int stop_fd, std::string& buf);
// Sends all of `data`; false when the peer left first.
bool send_all(int fd, std::string_view data);
// Waits until the peer closes or `stop_fd` is readable, dropping whatever comes.
void wait_for_end(int fd, int stop_fd);

// The head of one HTTP request.
struct RequestHead {
  std::string method;
  std::string target;
  std::string text;  // request line and header lines, without the blank line that ends them
};
// Reads until the blank line that ends a request head; what came after it stays in `buf`.
// Nothing when the peer left or `stop_fd` became readable first.
std::optional<RequestHead> read_request_head(int fd, int stop_fd, std::string& buf);

// Listens on a free port of 127.0.0.1 and hands each connection to `serve` on a thread of its
// own, closing it when `serve` returns (a thread that is done is joined as the next connection
// comes, so that thousands of connections cost no more threads than run at once). `stop()`,
// also run by the destructor, makes `stop_fd()` readable so that every reader above gives up,
// and joins all the threads.
class LoopbackListener {
 public:
  // `owner` names the server in the failure added when it cannot listen.
  LoopbackListener(std::string_view owner, std::function<void(int fd)> serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void stop();
  // While `refuse` holds, nobody listens on the port: connecting is refused, as with a server
  // that stopped. Connections accepted before go on. Takes effect before it returns.
  void refuse(bool refuse);
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int stop_fd() const { return stop_pipe_[0]; }
  // How many connections were accepted so far.
  int connections() const;

 private:
  void accept_loop();
  // With mutex_ held: listens on port_ again, or stops listening, as refusing_ says.
  void follow_refusal();

  struct Worker {
    std::thread thread;
    bool done = false;
  };

  std::function<void(int fd)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  int wake_pipe_[2] = {-1, -1};  // the acceptor looks at refusing_ again
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable followed_;
  bool refusing_ = false;
  bool listening_ = true;
  std::list<Worker> workers_;
  int connections_ = 0;
};

}  // namespace velto::test
