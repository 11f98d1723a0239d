// Throughput and memory of one large upload and download through WebDavClient, next to
// curl(1) moving the same file to and from the same local Apache server.
//
//   bench_transfer <empty scratch folder> [size in MiB, default 1024]
//
// Prints a table; the caller removes the scratch folder afterwards.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sync/webdav.h"
#include "tests/support/dav_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pseudo-random bytes, written a mebibyte at a time so generating them costs no memory.
bool make_file(const fs::path& path, std::uint64_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1024 * 1024 / 8);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (std::uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs a program and reports its time and its own peak memory.
Run run_program(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {seconds_since(start), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

bool same_file(const fs::path& a, const fs::path& b) {
  return run_program({"cmp", "-s", a.string(), b.string()}).ok;
}

void row(const char* what, const Run& run, double mib, const Run* reference) {
  std::printf("%-22s %8.2f s %9.1f MiB/s %10.1f MiB peak", what, run.seconds, mib / run.seconds,
              static_cast<double>(run.peak_kib) / 1024.0);
  if (reference != nullptr) std::printf("   %.2f of curl", reference->seconds / run.seconds);
  std::printf("%s\n", run.ok ? "" : "   FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_transfer <scratch folder> [MiB]\n");
    return 2;
  }
  const fs::path scratch = argv[1];
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const fs::path source = scratch / "source.bin";
  if (!make_file(source, mib)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }

  velto::test::DavServer server;
  if (!server.running()) {
    std::fprintf(stderr, "%s\n", server.start_error().c_str());
    return 1;
  }
  velto::WebDavClient client = server.client();
  const std::string root = client.url("");
  const std::string user = server.email() + ":" + server.password();
  const long base_kib = peak_rss_kib();

  Run up;
  auto start = Clock::now();
  const velto::Result<velto::UploadReceipt> sent = client.upload("ours.bin", source, "");
  up = {seconds_since(start), peak_rss_kib(), sent.has_value()};
  if (!sent) std::fprintf(stderr, "upload: %s\n", sent.error().message.c_str());
  const Run curl_up = run_program({"curl", "-sS", "-f", "-u", user, "-o", "/dev/null", "-T",
                                   source.string(), root + "theirs.bin"});

  Run down;
  start = Clock::now();
  const velto::Result<velto::DownloadReceipt> got =
      client.download("ours.bin", scratch / "ours.bin");
  down = {seconds_since(start), peak_rss_kib(), got.has_value()};
  if (!got) std::fprintf(stderr, "download: %s\n", got.error().message.c_str());
  const Run curl_down = run_program({"curl", "-sS", "-f", "-u", user, "-o",
                                     (scratch / "theirs.bin").string(), root + "theirs.bin"});

  up.ok = up.ok && same_file(source, server.data_path("ours.bin"));
  down.ok = down.ok && same_file(source, scratch / "ours.bin");
  std::printf("%llu MiB over loopback HTTP to Apache mod_dav; peak before transfers %.1f MiB\n",
              static_cast<unsigned long long>(mib), static_cast<double>(base_kib) / 1024.0);
  row("velto upload", up, static_cast<double>(mib), &curl_up);
  row("curl -T", curl_up, static_cast<double>(mib), nullptr);
  row("velto download", down, static_cast<double>(mib), &curl_down);
  row("curl -o", curl_down, static_cast<double>(mib), nullptr);
  return up.ok && down.ok && curl_up.ok && curl_down.ok ? 0 : 1;
}
