// Profiling routes under /debug/pprof/. The CPU profile is a real sampling profile of the process
// (readable by google-pprof); the other routes answer what the process can truthfully tell about
// itself and say so plainly where a kind of profile is not collected.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/http/answer.h"
#include "agent/http/server.h"
#include "agent/http/stats.h"
#include "common/file.h"

namespace agent::http {

namespace {

std::mutex gProfileMu;  // one CPU profile at a time: the profiler is process-wide

// The agent's stop ends a profile's wait, so that a stop is not held for the profile's length.
std::mutex gStopMu;
std::condition_variable gStopCv;
// Guarded by gStopMu and never reset, so a profile begun after the stop finishes its wait at once.
bool gStopped = false;

// The CPU profiler is loaded on the first profile asked for: an agent nobody profiles does not
// carry it (and the unwinder it brings) in memory. Its two entry points, or null when the library
// is not installed.
struct Profiler {
  int (*start)(const char* fname) = nullptr;
  void (*stop)() = nullptr;
};

const Profiler& profiler() {
  static const Profiler p = [] {
    Profiler out;
    void* lib = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return out;  // kept open for the process's life: a profile may be asked for again
    auto* start = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ProfilerStart"));
    auto* stop = reinterpret_cast<void (*)()>(::dlsym(lib, "ProfilerStop"));
    if (start && stop) {
      out.start = start;
      out.stop = stop;
    }
    return out;
  }();
  return p;
}

std::string threadList() {
  std::ostringstream out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return "cannot read /proc/self/task\n";
  int n = 0;
  // Rows are buffered apart because the thread count, known after the loop, is printed ahead of
  // them.
  std::ostringstream body;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++n;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    // A thread may end between the listing and these reads; its name or state then shows as "?".
    auto comm = common::ToTrimString(base + "/comm");
    auto stat = common::ReadFile(base + "/stat");
    char state = '?';
    if (stat) {
      // The name in parentheses may itself hold spaces or ')', so the last ')' is the one that
      // ends it. In "7 (http.conn) S 1" it sits at index 12 and the state at 14.
      size_t close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size()) state = (*stat)[close + 2];
    }
    body << "thread " << e->d_name << " [" << (comm ? *comm : "?") << "] state " << state << "\n";
  }
  closedir(d);
  out << "threads: " << n << "\n" << body.str();
  return out.str();
}

void profile(const httplib::Request& req, httplib::Response& res) {
  const int seconds = ProfileSeconds(req.get_param_value("seconds"));
  std::unique_lock lk(gProfileMu, std::try_to_lock);
  if (!lk.owns_lock()) {
    WriteText(res, 409, "a CPU profile is already being taken\n");
    return;
  }
  char path[] = "/tmp/agent-cpuprofile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    WriteText(res, 500, "cannot create the profile file\n");
    return;
  }
  close(fd);
  const Profiler& prof = profiler();
  if (!prof.start || !prof.start(path)) {
    unlink(path);
    WriteText(res, 500, "cannot start the CPU profiler\n");
    return;
  }
  {
    std::unique_lock stop(gStopMu);
    gStopCv.wait_for(stop, std::chrono::seconds(seconds), [] { return gStopped; });
  }
  prof.stop();
  auto data = common::ReadFile(path);
  unlink(path);
  if (!data) {
    WriteText(res, 500, "cannot read the profile\n");
    return;
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(*data, "application/octet-stream");
}

// Resolves "0x..." addresses (separated by '+') to symbol names.
std::string symbolize(const std::string& body) {
  std::ostringstream out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('+', pos);
    if (end == std::string::npos) end = body.size();
    std::string item = body.substr(pos, end - pos);
    // Steps past the '+'. For "0x10+0x20" pos goes 0, 5, 10, and 10 exceeds the size of 9, which
    // ends the loop.
    pos = end + 1;
    if (item.empty()) continue;
    uintptr_t addr = std::strtoull(item.c_str(), nullptr, 16);
    Dl_info info;
    // Text that isn't hexadecimal parses as 0 and is left out, as are addresses without a known
    // symbol.
    if (addr != 0 && dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) {
      out << item << " " << info.dli_sname << "\n";
    }
  }
  return out.str();
}

}  // namespace

// Falls back to 30 for input that is empty, malformed or below 1, and caps at 120: "10" gives 10,
// "10s" gives 30, "0" gives 30, "500" gives 120.
int ProfileSeconds(const std::string& param) {
  constexpr int kDefault = 30, kMax = 120;
  // strtoll leaves errno alone on success, so a stale ERANGE would otherwise be taken for an
  // overflow.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(param.c_str(), &end, 10);
  // Empty input needs its own test, since end then points at the terminator just as after a full
  // parse.
  if (param.empty() || *end != '\0') return kDefault;
  // On overflow strtoll returns the largest or smallest value, so the sign still tells which way
  // it went.
  if (errno == ERANGE) return n > 0 ? kMax : kDefault;
  if (n < 1) return kDefault;
  return n > kMax ? kMax : static_cast<int>(n);
}

void StopProfiles() {
  // Setting the flag under the mutex keeps a profile from missing the wakeup between checking the
  // flag and going to sleep.
  std::lock_guard lk(gStopMu);
  gStopped = true;
  gStopCv.notify_all();
}

void routePprof(httplib::Server& srv) {
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    WriteText(res, 200,
              "/debug/pprof/\n"
              "  profile?seconds=N  CPU profile of the process (pprof format)\n"
              "  heap               resident and virtual memory of the process\n"
              "  goroutine          the process's threads and their states\n"
              "  threadcreate       number of threads\n"
              "  cmdline            command line\n"
              "  symbol             address to symbol lookup (GET, POST)\n"
              "  block, mutex, trace  not collected by this agent\n");
  });
  srv.Get("/debug/pprof/profile", profile);
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    std::ostringstream out;
    auto status = common::ReadFile("/proc/self/status");
    if (status) {
      std::istringstream in(*status);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0) out << line << "\n";
      }
    }
    WriteText(res, 200, out.str());
  });
  srv.Get("/debug/pprof/goroutine", [](const httplib::Request&, httplib::Response& res) {
    WriteText(res, 200, threadList());
  });
  srv.Get("/debug/pprof/threadcreate", [](const httplib::Request&, httplib::Response& res) {
    WriteText(res, 200, "threads: " + std::to_string(ThreadCount()) + "\n");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    auto cmd = common::ReadFile("/proc/self/cmdline");
    WriteText(res, 200, cmd ? *cmd : "");
  });
  srv.Get("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res) {
    // By the pprof convention a non-zero number tells the client that lookups by POST are
    // available; it isn't a real count.
    WriteText(res, 200, "num_symbols: 1\n");
  });
  srv.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
    WriteText(res, 200, symbolize(req.body));
  });
  // The handler captures nothing and names the route from the request's own path, so one body
  // serves all three.
  for (const char* p : {"/debug/pprof/block", "/debug/pprof/mutex", "/debug/pprof/trace"}) {
    srv.Get(p, [](const httplib::Request& req, httplib::Response& res) {
      WriteText(res, 501, req.path + ": this kind of profile is not collected by this agent\n");
    });
  }
}

}  // namespace agent::http
