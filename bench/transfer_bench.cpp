// Throughput, processor time and memory of one large upload and download through
// WebDavClient, next to curl(1) moving the same file to and from the same local Apache
// server; then the same amount in four parts at once over a pool of four connections, next
// to curl moving them in parallel (-Z).
//
//   bench_transfer <empty scratch folder> [size in MiB, default 1024] [rounds, default 3]
//
// Prints a table; the caller removes the scratch folder afterwards.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sync/engine/connect.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"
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
  double cpu = 0;  // user and system seconds
  long peak_kib = 0;
  bool ok = false;
};

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// Each run starts with nothing left to write back from the one before, which would
// otherwise slow down whichever comes next.
void settle_disk() { ::sync(); }

// Runs a program and reports its time and its own peak memory.
Run run_program(const std::vector<std::string>& args) {
  settle_disk();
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
  return {seconds_since(start), cpu_seconds(usage), usage.ru_maxrss,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Runs work in this process; the peak is this process's so far, so it shows any growth.
Run run_here(const std::function<bool()>& work) {
  settle_disk();
  const auto start = Clock::now();
  const double cpu_before = own_cpu_seconds();
  const bool ok = work();
  return {seconds_since(start), own_cpu_seconds() - cpu_before, peak_rss_kib(), ok};
}

// The quickest of several runs, so that load from elsewhere on the machine counts less; a
// failed run is kept, so that it shows. `a` with no time is no run yet.
Run best(const Run& a, const Run& b) {
  if (a.seconds == 0 || !b.ok) return b;
  if (!a.ok) return a;
  return a.seconds <= b.seconds ? a : b;
}

bool same_file(const fs::path& a, const fs::path& b) {
  return run_program({"cmp", "-s", a.string(), b.string()}).ok;
}

void row(const char* what, const Run& run, double mib, const Run* reference) {
  std::printf("%-24s %7.2f s %8.1f MiB/s %6.2f s cpu %7.1f MiB peak", what, run.seconds,
              mib / run.seconds, run.cpu, static_cast<double>(run.peak_kib) / 1024.0);
  if (reference != nullptr) std::printf("   %.2f of curl", reference->seconds / run.seconds);
  std::printf("%s\n", run.ok ? "" : "   FAILED");
}

constexpr int PARTS = 4;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_transfer <scratch folder> [MiB] [rounds]\n");
    return 2;
  }
  const fs::path scratch = argv[1];
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const fs::path source = scratch / "source.bin";
  const fs::path part = scratch / "part.bin";
  if (!make_file(source, mib) || !make_file(part, mib / PARTS)) {
    std::fprintf(stderr, "cannot write to %s\n", scratch.c_str());
    return 1;
  }

  velto::test::DavServer server;
  if (!server.running()) {
    std::fprintf(stderr, "%s\n", server.start_error().c_str());
    return 1;
  }
  velto::WebDavClient client = server.client();
  velto::SyncConfig config = server.config_for(scratch);
  config.connections = PARTS;
  velto::ClientPool pool = velto::make_pool(config);
  const std::string root = client.url("");
  const std::string user = server.email() + ":" + server.password();
  const long base_kib = peak_rss_kib();
  const auto part_name = [](const char* who, int i) {
    return std::string(who) + "-part" + std::to_string(i) + ".bin";
  };
  // Runs one task per part on the pool's connections; true when all succeeded.
  const auto on_pool = [&](const std::function<bool(velto::WebDavClient&, int)>& task) {
    std::atomic<int> failed{0};
    velto::TaskQueue queue;
    for (int i = 0; i < PARTS; ++i) {
      queue.push(
          [&, i](velto::WebDavClient& c, velto::TaskQueue&) { failed += task(c, i) ? 0 : 1; });
    }
    pool.run(queue);
    return failed == 0;
  };
  // curl moving the parts at once, each over a connection of its own.
  const auto curl_parts = [&](bool upload) {
    std::vector<std::string> args{"curl", "-sS", "--no-progress-meter", "-f", "-u", user};
    args.insert(args.end(), {"-Z", "--parallel-max", std::to_string(PARTS)});
    for (int i = 0; i < PARTS; ++i) {
      if (upload) {
        args.insert(args.end(),
                    {"-o", "/dev/null", "-T", part.string(), root + part_name("theirs", i)});
      } else {
        args.insert(args.end(), {"-o", (scratch / part_name("theirs", i)).string(),
                                 root + part_name("theirs", i)});
      }
    }
    return run_program(args);
  };

  Run up, curl_up, down, curl_down, pool_up, curl_pool_up, pool_down, curl_pool_down;
  for (int round = 0; round < rounds; ++round) {
    up = best(up, run_here([&] {
                const auto sent = client.upload("ours.bin", source, "");
                if (!sent) std::fprintf(stderr, "upload: %s\n", sent.error().message.c_str());
                return sent.has_value();
              }));
    curl_up = best(curl_up, run_program({"curl", "-sS", "-f", "-u", user, "-o", "/dev/null", "-T",
                                         source.string(), root + "theirs.bin"}));
    down = best(down, run_here([&] {
                  const auto got = client.download("ours.bin", scratch / "ours.bin");
                  if (!got) std::fprintf(stderr, "download: %s\n", got.error().message.c_str());
                  return got.has_value();
                }));
    curl_down =
        best(curl_down, run_program({"curl", "-sS", "-f", "-u", user, "-o",
                                     (scratch / "theirs.bin").string(), root + "theirs.bin"}));
    pool_up = best(pool_up, run_here([&] {
                     return on_pool([&](velto::WebDavClient& c, int i) {
                       return c.upload(part_name("ours", i), part, "").has_value();
                     });
                   }));
    curl_pool_up = best(curl_pool_up, curl_parts(true));
    pool_down = best(
        pool_down, run_here([&] {
          return on_pool([&](velto::WebDavClient& c, int i) {
            return c.download(part_name("ours", i), scratch / part_name("ours", i)).has_value();
          });
        }));
    curl_pool_down = best(curl_pool_down, curl_parts(false));
  }

  up.ok = up.ok && same_file(source, server.data_path("ours.bin"));
  down.ok = down.ok && same_file(source, scratch / "ours.bin");
  for (int i = 0; i < PARTS; ++i) {
    pool_up.ok = pool_up.ok && same_file(part, server.data_path(part_name("ours", i)));
    pool_down.ok = pool_down.ok && same_file(part, scratch / part_name("ours", i));
  }
  const double whole = static_cast<double>(mib);
  const double parts = static_cast<double>(mib / PARTS * PARTS);
  std::printf(
      "%llu MiB over loopback HTTP to Apache mod_dav, best of %d; peak before transfers "
      "%.1f MiB\n",
      static_cast<unsigned long long>(mib), rounds, static_cast<double>(base_kib) / 1024.0);
  row("velto upload", up, whole, &curl_up);
  row("curl -T", curl_up, whole, nullptr);
  row("velto download", down, whole, &curl_down);
  row("curl -o", curl_down, whole, nullptr);
  std::printf("%d parts of %llu MiB at once, over %d connections\n", PARTS,
              static_cast<unsigned long long>(mib / PARTS), PARTS);
  row("velto pool upload", pool_up, parts, &curl_pool_up);
  row("curl -Z -T", curl_pool_up, parts, nullptr);
  row("velto pool download", pool_down, parts, &curl_pool_down);
  row("curl -Z -o", curl_pool_down, parts, nullptr);
  const bool ok = up.ok && down.ok && curl_up.ok && curl_down.ok && pool_up.ok && pool_down.ok &&
                  curl_pool_up.ok && curl_pool_down.ok;
  return ok ? 0 : 1;
}
