/*
 * Starts programs under test as child processes and reads back what they leave in files: request
 * lines, spool lines, logs and /proc entries. Child owns one process from fork to reaping, and
 * Sink builds on it, steering its program through a control file and learning its state from the
 * port file and error output. The readers parse a file afresh on each call and skip what does not
 * decode, so tests can poll them while the writer is still running. SampleKey gives uploads and
 * spool lines the same key, which lets the two be compared.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the whole file first. The mark comes on top of `bytes`, so a cut result is 4 characters
// longer than asked.
std::string Tail(const fs::path& p, size_t bytes) {
  std::string all = Slurp(p);
  if (all.size() <= bytes) return all;
  return "...\n" + all.substr(all.size() - bytes);
}

// ---- Child

Child::Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err, Options opts) {
  // Everything the child needs is prepared here: after fork it only makes system calls.
  std::vector<std::string> env;
  // Inherited variables that opts.env also names are left out, since a name listed twice would
  // leave it open which value the program sees. Names are compared up to the '='.
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool replaced = std::any_of(opts.env.begin(), opts.env.end(),
                                [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  // These arrays point into the strings of argv and env, so neither vector may change from here
  // until execve. Both end in a null pointer, as execve requires.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = out.string(), errPath = err.string();
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If the parent died between fork
    // and prctl, the parent id has already changed, and the child ends here.
    if (::getppid() != parent) _exit(127);
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
    if (opts.beforeExec) {
      int rc = opts.beforeExec();
      if (rc != 0) _exit(rc);
    }
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. Started() is still true then, and the failure shows as exit
    // code 127. No PATH search takes place, so argv[0] must be a path.
    _exit(127);
  }
}

Child::~Child() { Kill(); }

// Once reaped, the process id may belong to another process, so nothing is sent any more.
void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  // Reaps the child as soon as it has ended. The wait status can be fetched only once, so it is
  // kept in status_ for ExitCode and Status.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// Does not end a child that outlasts `limit`; it runs on until Kill or the destructor. A program
// that exits with 3 gives 3, one ended by a signal gives -1.
int Child::ExitCode(std::chrono::milliseconds limit) {
  Eventually([&] { return !Running(); }, limit, 50ms);
  if (!reaped_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Child::Kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
    reaped_ = true;
  }
}

// ---- sink output

namespace {
// Strings come without JSON quotes and numbers as their digits, so a timestamp written as 1700 or
// as "1700" gives the same key.
std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}
}  // namespace

// A missing field leaves its place empty but keeps the separators: Metric "cpu", Endpoint "h1" and
// Timestamp 1700 without Tags give "cpu|h1||1700".
std::string SampleKey(const Json& m) {
  auto field = [&](const char* k) { return m.contains(k) ? text(m[k]) : std::string(); };
  return field("Metric") + "|" + field("Endpoint") + "|" + field("Tags") + "|" + field("Timestamp");
}

std::vector<Upload> SinkUploads(const fs::path& out, size_t from) {
  std::string all = Slurp(out);
  std::vector<Upload> res;
  if (from > all.size()) return res;
  size_t pos = from;
  // Stops at the last line end, so a request still being written is left for a later call. `from`
  // should be the start of a line, such as an OutSize() taken between requests; a cut first line
  // is skipped if it does not parse.
  for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    Json line = Json::parse(all.substr(pos, nl - pos), nullptr, false);
    if (line.is_discarded() || !line.is_object() || line.value("method", "") != "/telvar3.Transfer/Update")
      continue;
    const Json& req = line["request"];
    if (!req.is_object() || !req.contains("MetricValues")) continue;
    Upload u;
    for (const auto& m : req["MetricValues"]) {
      u.keys.push_back(SampleKey(m));
      // A sample without a Timestamp adds a key but no stamp, so the two lists match by index only
      // when all samples have one.
      if (m.contains("Timestamp")) u.stamps.push_back(std::stoll(text(m["Timestamp"])));
    }
    if (!u.keys.empty()) res.push_back(std::move(u));
  }
  return res;
}

std::vector<Json> SinkRequests(const fs::path& out, const std::string& method) {
  std::vector<Json> res;
  std::istringstream in(Slurp(out));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a broken line into a discarded value, which is not an
    // object and so is skipped below.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method && j["request"].is_object()) res.push_back(j["request"]);
  }
  return res;
}

std::set<std::string> UploadedKeys(const fs::path& out, size_t from) {
  std::set<std::string> keys;
  for (auto& u : SinkUploads(out, from)) keys.insert(u.keys.begin(), u.keys.end());
  return keys;
}

std::map<std::string, int> UploadedKeyCounts(const fs::path& out, size_t from) {
  std::map<std::string, int> counts;
  for (auto& u : SinkUploads(out, from)) {
    for (auto& k : u.keys) ++counts[k];
  }
  return counts;
}

// ---- Sink

namespace {
// Compares whole words, so "failing" does not count as "fail".
bool modeHasWord(const std::string& mode, const std::string& word) {
  std::istringstream in(mode);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}
}  // namespace

int HighestCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return -1;
}

int PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : errno;
}

std::string AllowedCpus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = "Cpus_allowed_list:";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    auto value = line.substr(key.size());
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return "";
}

Sink::Sink(const std::string& dir, const std::string& name, const std::string& zk, const std::string& listen,
           const std::string& mode, const std::string& nodes, Child::Options opts)
    : base_(dir + "/" + name) {
  std::ofstream(base_ + ".control") << mode << "\n";
  std::error_code ec;
  // A port file left by an earlier sink of the same name would end the wait below too early and
  // with the wrong port.
  fs::remove(base_ + ".port", ec);
  std::vector<std::string> argv = {SINK_BINARY, "--listen", listen, "--control", base_ + ".control",
                                   "--port-file", base_ + ".port"};
  if (!zk.empty()) {
    argv.insert(argv.end(), {"--zk", zk, "--node", nodes});
  }
  child_ = std::make_unique<Child>(argv, Out(), Err(), std::move(opts));
  if (!child_->Started()) return;
  // The port file is written once it listens; registration follows, the last node last.
  const std::string lastNode = nodes.substr(nodes.rfind(',') == std::string::npos ? 0 : nodes.rfind(',') + 1);
  ready_ = Eventually(
      [&] {
        // A sink that has died ends the wait at once instead of using up the 60 s; the check after
        // the wait turns that into not ready.
        if (!child_->Running()) return true;
        if (Slurp(base_ + ".port").empty()) return false;
        return zk.empty() || Slurp(Err()).find("registered " + lastNode) != std::string::npos;
      },
      60s, 20ms);
  ready_ = ready_ && child_->Running();
  if (ready_) port_ = std::stoi(Slurp(base_ + ".port"));
}

size_t Sink::OutSize() const {
  std::error_code ec;
  auto n = fs::file_size(Out(), ec);
  return ec ? 0 : static_cast<size_t>(n);
}

bool Sink::SetMode(const std::string& mode) {
  const std::string ack = "sink: mode fail=" + std::to_string(modeHasWord(mode, "fail") ? 1 : 0) +
                          " hang=" + std::to_string(modeHasWord(mode, "hang") ? 1 : 0);
  // The sink reports a change of its control file only: the mode it already has (read at its
  // start, or acknowledged by an earlier call) is in force at once.
  if (Slurp(base_ + ".control") == mode + "\n") return true;
  // Taken before the mode is written, so that only a report added afterwards counts, not an equal
  // one from an earlier change.
  const size_t from = Slurp(Err()).size();
  std::ofstream(base_ + ".control") << mode << "\n";
  // The sink polls its control file every 200 ms and reports each change of it.
  return Eventually([&] { return Slurp(Err()).find(ack, from) != std::string::npos; }, 20s, 50ms);
}

// ---- spool

std::vector<fs::path> SpoolFiles(const fs::path& dir) {
  std::vector<fs::path> res;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return res;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (e.is_regular_file() && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      res.push_back(e.path());
    }
  }
  // Sorts as text, which is number order only for names of equal length: "10" comes before "9".
  std::sort(res.begin(), res.end());
  return res;
}

size_t SpoolContent::Samples() const {
  size_t n = 0;
  // Repeated samples count each time: counts of 2 and 1 give 3.
  for (auto& [k, c] : keys) n += static_cast<size_t>(c);
  return n;
}

SpoolContent ReadSpool(const fs::path& dir) {
  SpoolContent res;
  for (auto& f : SpoolFiles(dir)) {
    std::string all = Slurp(f);
    size_t pos = 0;
    for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      ++res.lines;
      Json m = Json::parse(all.substr(pos, nl - pos), nullptr, false);
      if (!m.is_discarded() && m.is_object()) {
        ++res.keys[SampleKey(m)];
      } else {
        ++res.undecodable;
      }
    }
    // After the loop `pos` is just past the last line end, so anything left is an unfinished line.
    // It is counted here and not in `lines`.
    if (pos < all.size()) ++res.tornTails;
  }
  return res;
}

std::set<std::string> SpooledKeys(const fs::path& dir) {
  std::set<std::string> keys;
  for (auto& [k, c] : ReadSpool(dir).keys) keys.insert(k);
  return keys;
}

// ---- agent

std::string AgentConfigJson(const AgentConfig& c) {
  // Empty lists are written as Json::array() because empty braces would not become a JSON array.
  Json cfg = {
      {"ip", c.ip},
      {"zk", c.zk},
      {"heartbeat", {{"ns", c.ns + "/heartbeat"}, {"timeout", 2}, {"alive_interval", 5}}},
      {"transfer",
       {{"ns", c.ns + "/transfer"}, {"gray", ""}, {"enabled", true}, {"interval", 2}, {"timeout", c.transferTimeout}}},
      {"interval",
       {{"cpu", c.cpu}, {"net", c.net}, {"mem", c.mem}, {"load", c.load}, {"diskio", c.diskio}, {"agent", c.agent}}},
      {"log",
       {{"logdir", c.logdir},
        {"logprefix", "agent_"},
        {"logsuffix", ".log"},
        {"logsize", 50},
        {"logtotalsize", 500},
        {"loglevel", c.loglevel},
        {"logretention", 86400}}},
      {"collector",
       {{"ifaceprefix", {"eth", "en", "lo"}},
        {"diskstats", {{"deviceName", {{"whitelist", {"."}}, {"blacklist", {"^loop", "^ram"}}}}}},
        {"filesys",
         {{"fileSystem", {{"whitelist", Json::array()}, {"blacklist", {"tmpfs", "overlay", "squashfs"}}}},
          {"mountDevice", {{"whitelist", {"^/dev/"}}, {"blacklist", Json::array()}}},
          {"mountPoint", {{"whitelist", Json::array()}, {"blacklist", Json::array()}}}}}}},
      {"http", {{"enabled", c.httpPort > 0}, {"listen_port", c.httpPort}}},
      {"package", {{"size", c.packageSize}, {"frequency", c.packageFrequency}, {"queuelen", c.queuelen}}},
      {"resend",
       {{"enabled", true},
        {"splittime", c.splittime},
        {"retentiontime", 86400},
        {"datadir", c.spool},
        {"datadirgray", c.spoolgray}}},
  };
  // At 0 the key is left out altogether, rather than written as 0, so that the agent applies its
  // own default.
  if (c.bodyBudget > 0) cfg["http"]["body_budget"] = c.bodyBudget;
  if (c.connMaxAge > 0) cfg["transfer"]["conn_max_age"] = c.connMaxAge;
  return cfg.dump(2);
}

void WriteAgentConfig(const fs::path& path, const AgentConfig& c) {
  if (!c.logdir.empty()) fs::create_directories(c.logdir);
  std::ofstream(path) << AgentConfigJson(c);
}

std::string LogTails(const fs::path& logdir, size_t bytes) {
  std::string d;
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(logdir, ec)) files.push_back(e.path());
  // Directory order is unspecified; sorting keeps the output in name order. A missing directory
  // gives an empty text.
  std::sort(files.begin(), files.end());
  for (auto& f : files) d += "--- " + f.filename().string() + "\n" + Tail(f, bytes);
  return d;
}

std::string AllLogs(const fs::path& logdir) {
  std::string d;
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(logdir, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto& f : files) d += Slurp(f);
  return d;
}

int64_t ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name. From "VmRSS:  1234 kB" stoll skips the
    // blanks and stops at the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread that ends between the listing and this read is counted under an empty name.
    std::string comm = Slurp(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

std::string JoinNames(const std::multiset<std::string>& names) {
  std::string all;
  for (const auto& n : names) all += n + " ";
  return all;
}

}  // namespace testsupport
