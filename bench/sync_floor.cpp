// The floor for a sync pass: a list of WebDAV requests sent back to back over one kept-alive
// connection, with nothing else done between them.
//
//   bench_sync_floor <base URL ending in "/"> <user> <password> < requests
//
// Each input line is "METHOD<TAB>path<TAB>local file", the path already URL-encoded and
// relative to the base URL. PROPFIND lists with Depth 1 and reads the whole answer,
// PROPFIND_TREE the same with Depth: infinity (a server that lists whole trees); PUT sends
// the local file; GET writes into it; MKCOL sends nothing. "MKDIR<TAB><TAB>folder" makes a
// local folder, as a pass that downloads has to. The requests are read in full before the
// clock starts. Prints "<seconds> <connections opened> <requests>" and fails on any answer
// a pass would not accept.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Request {
  std::string method;
  std::string path;
  std::string file;
};

struct Body {
  int fd = -1;
  std::size_t bytes = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t total = size * count;
  body->bytes += total;
  if (body->fd >= 0 && ::write(body->fd, data, total) != static_cast<ssize_t>(total)) return 0;
  return total;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t count, void* user) {
  const ssize_t n = ::read(*static_cast<int*>(user), buf, size * count);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
}

bool accepted(const std::string& method, long status) {
  if (method == "PROPFIND" || method == "PROPFIND_TREE") return status == 207;
  if (method == "GET") return status == 200;
  if (method == "PUT") return status == 201 || status == 204;
  if (method == "MKCOL") return status == 201 || status == 405;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_sync_floor <base URL> <user> <password> < requests\n");
    return 2;
  }
  const std::string base = argv[1];
  std::vector<Request> requests;
  for (std::string line; std::getline(std::cin, line);) {
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) {
      std::fprintf(stderr, "bad request line: %s\n", line.c_str());
      return 2;
    }
    requests.push_back(
        {line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_slist* depth = curl_slist_append(nullptr, "Depth: 1");
  curl_slist* infinity = curl_slist_append(nullptr, "Depth: infinity");
  long connections = 0;
  std::size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const Request& r : requests) {
    if (r.method == "MKDIR") {
      if (::mkdir(r.file.c_str(), 0777) != 0) {
        std::perror(r.file.c_str());
        return 1;
      }
      continue;
    }
    // Reset keeps the connection; only the options go.
    curl_easy_reset(h);
    const std::string url = base + r.path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, argv[2]);
    curl_easy_setopt(h, CURLOPT_PASSWORD, argv[3]);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    Body body;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    int in = -1;
    if (r.method == "PUT") {
      in = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (in < 0 || ::fstat(in, &st) != 0) {
        std::perror(r.file.c_str());
        return 1;
      }
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &in);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    } else if (r.method == "GET") {
      body.fd = ::open(r.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (body.fd < 0) {
        std::perror(r.file.c_str());
        return 1;
      }
    } else if (r.method == "PROPFIND_TREE") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PROPFIND");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, infinity);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.method == "PROPFIND") curl_easy_setopt(h, CURLOPT_HTTPHEADER, depth);
    }
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    long opened = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
    connections += opened;
    if (in >= 0) ::close(in);
    if (body.fd >= 0) ::close(body.fd);
    if (rc != CURLE_OK || !accepted(r.method, status)) {
      std::fprintf(stderr, "%s %s: %s %ld\n", r.method.c_str(), r.path.c_str(),
                   curl_easy_strerror(rc), status);
      return 1;
    }
    ++sent;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_slist_free_all(depth);
  curl_slist_free_all(infinity);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  std::printf("%.3f %ld %zu\n", seconds, connections, sent);
  return 0;
}
