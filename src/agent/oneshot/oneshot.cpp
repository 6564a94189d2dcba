/*
 * Carries out the two one-shot commands and turns their outcome into an exit status. Both silence
 * logging first, gather samples, and pass them to printSamples for standard output, while every
 * diagnostic goes to standard error. RunOnce needs its steps in order: the configuration is loaded
 * before the endpoint is chosen from it, and both come before the collection. RunPlugin checks the
 * file, runs it, picks a decoder by the shape of the output, and uses lineAt to show where
 * decoding failed.
 */
#include "agent/oneshot/oneshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "agent/cgroup/cgroup.h"
#include "agent/collection/collection.h"
#include "agent/config/complete.h"
#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/host/cmdrun.h"
#include "agent/host/orphans.h"
#include "agent/plugins/plugin.h"
#include "agent/sample/metric_json.h"
#include "common/file.h"
#include "log/logger.h"

namespace agent::oneshot {

namespace {

// Nothing goes to a log file: the commands report what matters on standard error themselves.
void dropLogLines() {
  // Both commands call this before anything else, so lines logged by the later steps are already
  // dropped.
  logging::SetLineHandler([](int, std::string_view) {});
}

void printLine(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
}

// A template because numeric and text samples come in different list types. The flush puts the
// samples out before any error lines that the caller prints next.
template <class List>
void printSamples(const List& samples) {
  for (const auto& m : samples) printLine(stdout, agent::sample::EncodeMetricLine(m));
  std::fflush(stdout);
}

// The line of `text` that holds byte `offset`: its number (from 1) and its text. An offset at the
// end (output cut short) names the last line with something on it.
std::pair<size_t, std::string_view> lineAt(std::string_view text, size_t offset) {
  if (offset >= text.size()) {
    size_t last = text.find_last_not_of(" \t\r\n");
    offset = last == std::string_view::npos ? 0 : last;
  }
  size_t begin = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  size_t end = std::min(text.find('\n', begin), text.size());
  size_t number = 1;
  for (size_t i = 0; i < begin; ++i) number += text[i] == '\n';
  std::string_view line = text.substr(begin, end - begin);
  // Output with CRLF line ends would otherwise carry a carriage return into the error line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {number, line};
}

// The samples carry the agent's address: the configured one, else the SSH daemon's ListenAddress.
// The daemon would then ask ZooKeeper, which this command does not reach.
void chooseEndpoint() {
  if (config::HasDottedQuad(config::Config()->Ip)) return;
  const auto ssh = config::getSSHAddr();
  if (ssh.second) {
    config::UpdateConfig([&ssh](config::GlobalConfig& g) { g.Ip = ssh.first; });
    return;
  }
  // A missing address is only a warning: the caller goes on and collects anyway.
  std::fprintf(stderr,
               "[once] ip is not set and %s names no ListenAddress: the samples carry no Endpoint (the agent "
               "would take the address of its connection to ZooKeeper)\n",
               config::kSshdConfigPath);
}

}  // namespace

int RunOnce(const std::string& cfgPath) {
  dropLogLines();
  if (std::string err = config::TryLoadConfig(cfgPath, false); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  for (const auto& w : config::LoadWarnings()) std::fprintf(stderr, "%s\n", w.c_str());
  chooseEndpoint();
  // The disk reader needs the kernel release; only uname is read, no cgroup is joined.
  cgroup::SetCGroupSwitch();

  collection::OnceResult r = collection::CollectOnce();
  // Collection being switched off is a valid configuration, so it counts as success even though no
  // sample is printed.
  if (r.disabled) {
    std::fprintf(stderr, "[once] transfer.enabled is off: this configuration collects nothing\n");
    return 0;
  }
  printSamples(r.samples);
  for (const auto& f : r.failures)
    std::fprintf(stderr, "[once] group %s, collector %s: %s\n", f.group.c_str(), f.collector.c_str(),
                 f.error.c_str());
  // Samples from the working collectors have already been printed at this point; a single failure
  // still turns the status into 1.
  return r.failures.empty() ? 0 : 1;
}

int RunPlugin(const std::string& file, int64_t timeoutSeconds) {
  dropLogLines();
  std::error_code ec;
  // Made absolute so that a bare name means the file in the current directory: "check.sh" run from
  // /opt/p becomes /opt/p/check.sh. The normalisation works on the text alone and does not resolve
  // links, which leaves a link visible to the check below.
  const std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
  struct stat st {};
  // lstat describes the link itself; stat would follow it and the symbolic link test could never
  // succeed. An error from making the path absolute is tested first, so errno is read only after
  // lstat has failed.
  if (ec || ::lstat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "[plugin] cannot run %s: %s\n", file.c_str(),
                 ec ? ec.message().c_str() : common::ErrnoText(errno).c_str());
    return 1;
  }
  if (S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "[plugin] refusing %s: it is a symbolic link; name the file itself\n", file.c_str());
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "[plugin] refusing %s: not a regular file\n", file.c_str());
    return 1;
  }

  host::BecomeSubreaper();  // what the script leaves running ends with its run
  plugins::ScriptRun run = plugins::RunScript(path, std::chrono::seconds(timeoutSeconds), host::RandJobId());
  // Shown whatever the outcome, since a script may complain and still deliver usable samples.
  if (!run.err.empty()) std::fprintf(stderr, "[plugin] standard error of the script:\n%s\n", run.err.c_str());
  if (!run.error.ok()) {
    std::fprintf(stderr, "[plugin] %s failed: %s\n", path.c_str(), run.error.message().c_str());
    return 1;
  }
  if (run.timedOut) {
    std::fprintf(stderr, "[plugin] %s timed out after %lld s: killed with its process group\n", path.c_str(),
                 static_cast<long long>(timeoutSeconds));
    return 1;
  }

  // Stays npos when the decoder knows no place for the error, and then no line is quoted.
  size_t errorAt = std::string::npos;
  common::Status err;
  // Only a string Value in the first non-null entry selects the text decoder. Anything else,
  // including output that is not JSON, goes to the numeric decoder, which then supplies the error
  // message.
  if (plugins::GuessReportType(run.out) == 1) {
    plugins::TextMetricList texts;
    err = plugins::decodeText(run.out, texts, &errorAt).second;
    if (err.ok()) printSamples(texts);
  } else {
    sample::MetricList numbers;
    err = plugins::decodeNumeric(run.out, numbers, &errorAt).second;
    // The decoder keeps filling the list after a value of the wrong type, so the status has to be
    // checked here: one bad entry among three means that none is printed.
    if (err.ok()) printSamples(numbers);
  }
  if (err.ok()) return 0;
  std::fprintf(stderr, "[plugin] the output does not decode: %s\n", err.message().c_str());
  if (errorAt != std::string::npos) {
    auto [number, line] = lineAt(run.out, errorAt);
    // The view is not NUL-terminated, so its length is passed as the precision.
    std::fprintf(stderr, "line %zu: %.*s\n", number, static_cast<int>(line.size()), line.data());
  }
  return 1;
}

}  // namespace agent::oneshot
