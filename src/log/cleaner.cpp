/*
 * Deletes old log files in two passes over one directory, first by age and then by index.
 * CleanLogs lists the names before removing anything, drops files past the retention time, and
 * collects the rest whose names ParseLogIdx can read. Those are thinned by their distance from the
 * highest index once they outnumber the size budget. StartCleanLog repeats this as a scheduler
 * job.
 */
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

#include "log/cleaner.h"
#include "common/file.h"
#include "log/logger.h"

namespace logging {

namespace fs = std::filesystem;

// Reads the digits between the eight-digit date and the suffix: with prefix "app." and suffix
// ".log", "app.2024010212.log" gives 12. An empty index, trailing text or a value beyond 32 bits
// gives nullopt.
std::optional<int64_t> ParseLogIdx(const std::string& name, const std::string& prefix, const std::string& suffix) {
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix, RE2::Quiet);
  if (!re.ok()) return std::nullopt;
  std::string idx;
  if (!RE2::PartialMatch(name, re, &idx)) return std::nullopt;
  int32_t v = 0;
  const char* b = idx.data();
  const char* e = b + idx.size();
  if (b != e && *b == '+') ++b;  // a sign is accepted, as a decimal parse does
  auto r = std::from_chars(b, e, v);
  if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

void CleanLogs(const CleanPolicy& policy, int64_t nowSeconds) {
  const std::string& prefix = policy.prefix;
  // An empty prefix would match every file in the directory, so nothing is cleaned.
  if (prefix.empty()) return;
  const int64_t retention = std::max(policy.retentionSeconds, kMinRetentionSeconds);
  std::error_code ec;
  fs::path dir = fs::absolute(policy.dir.empty() ? "." : policy.dir, ec);
  if (ec) {
    logging::ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::vector<std::string> names;
  {
    fs::directory_iterator it(dir, ec);
    if (ec) {
      logging::ERROR("[cron][CleanLog] read log dir failed:", "open " + dir.string() + ": " + ec.message());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
  }
  const int64_t size = policy.fileSizeMiB < 1 ? 50 : policy.fileSizeMiB;
  // The size budget becomes a number of files: 1000 MiB at 50 MiB each gives 20. Actual file sizes
  // are not read.
  const int64_t keep = policy.totalSizeMiB / size;
  const std::string suffix = policy.suffix.empty() ? ".log" : policy.suffix;
  const int64_t oldest = nowSeconds - retention;

  auto remove = [](const std::string& path) {
    if (::remove(path.c_str()) == 0) {
      logging::INFOF("[cron][CleanLog] remove log %s success", path);
    } else {
      logging::ERRORF("[cron][CleanLog] remove log %s failed: %s", path, "remove " + path + ": " + common::ErrnoText(errno));
    }
  };

  std::vector<std::pair<std::string, int64_t>> recorded;
  for (const auto& n : names) {
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    std::string path = (dir / n).string();
    struct stat st;
    // lstat judges a symbolic link by its own age, not its target's.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtime < oldest) {
      remove(path);
      continue;
    }
    // Names that are not the logger's (no date and index) take no part in the count.
    auto idx = ParseLogIdx(n, prefix, suffix);
    if (idx) recorded.emplace_back(path, *idx);
  }
  if (static_cast<int64_t>(recorded.size()) <= keep) return;
  int64_t maxNum = 0;
  for (const auto& r : recorded) maxNum = std::max(maxNum, r.second);
  for (const auto& r : recorded) {
    int64_t d = r.second - maxNum;
    if (d < 0) d = -d;
    // With keep 3 and highest index 10, index 7 stays and 6 goes.
    if (d > keep) remove(r.first);
  }
}

// The policy is fetched anew on each run, so changed settings apply at the next one. A clock
// passed in must outlive the job.
common::Job StartCleanLog(common::Scheduler& sched, std::function<CleanPolicy()> policy, common::Clock* clock) {
  // On a worker: a stalled disk would hold the timing thread, and with it every job.
  return sched.Add("logclean", {}, [policy = std::move(policy), clock](std::stop_token) -> common::Scheduler::Delay {
    common::Clock& c = clock ? *clock : common::DefaultClock();
    CleanLogs(policy(), c.Now());
    return std::chrono::minutes(10);
  });
}

}  // namespace logging
