// The disk spool of one destination: undeliverable batches are appended to files named by their
// creation second, and a resender reads them back, newest first, and sends them again in paced
// chunks. Each destination has a spool of its own; nothing here tells one from the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/sample/metric.h"
#include "common/clock.h"
#include "common/expiring_cache.h"
#include "common/scheduler.h"

namespace agent::delivery {

// Whether a spool file is being written.
enum class FileOperate : bool { UnLock = false, Lock = true };
inline constexpr FileOperate Lock = FileOperate::Lock;
inline constexpr FileOperate UnLock = FileOperate::UnLock;
inline bool ToBool(FileOperate f) { return f == FileOperate::Lock; }

struct FileStateLock {
  std::mutex mu;
  std::atomic<FileOperate> IsWriting{FileOperate::UnLock};
  std::string FileName;
};

// Spool file path -> writing mark, with expiry (default one hour; expired entries purged every ten
// hours). Keyed by the whole path, so that files of the same second in two spool directories are
// marked apart.
class FileStateTable {
 public:
  static constexpr std::chrono::hours kDefaultExpiry{1};
  static constexpr std::chrono::hours kPurgeEvery{10};
  explicit FileStateTable(common::Clock* clock = nullptr) : items_(kDefaultExpiry, kPurgeEvery, clock) {}

  void ModifyFileState(const std::string& path, FileOperate state);
  // Off when the path is unknown or its entry has expired.
  bool GetFileState(const std::string& path);

 private:
  std::mutex modifyMu_;  // makes the look-up and the store of one ModifyFileState a single step
  common::ExpiringCache<std::string, std::shared_ptr<FileStateLock>> items_;
};

// The process-wide file state table.
FileStateTable& FileStateMap();

// Spool lines that failed to decode since start (every spool directory).
extern std::atomic<int64_t> UnmarshalFailedNum;
// Spooled samples deleted unsent to keep a spool directory within resend.maxsize, since start.
extern std::atomic<int64_t> SpoolOverflowDroppedNum;

// Whether a path can be stat'ed.
bool PathExists(const std::string& path);
// Creates or truncates the file and closes it; returns the error text, empty on success.
std::string CreateFile(const std::string& path);

class Spool {
 public:
  // Resend pause limit: the whole part of 5 / 0.15.
  static constexpr int64_t kPauseLimit = 33;
  static constexpr size_t kChunk = 1000;
  // No sample the agent takes in comes near this as one spool line: a longer line is not one of its
  // own, and is skipped rather than held in memory.
  static constexpr size_t kMaxLine = 16u << 20;
  // A paced resend sends a chunk of this many seconds' worth of its rate at a time: small enough
  // that a fleet's chunks interleave smoothly, large enough not to multiply the calls.
  static constexpr int64_t kPaceSeconds = 20;

  // Up to three delivery attempts of one chunk; true on the first success. False at once when `st`
  // asks to stop.
  using ResendFn = std::function<bool(const agent::sample::MetricList&, std::stop_token)>;

  struct Options {
    std::function<std::string()> dir;  // the spool directory, read at each write and at the resender's start
    ResendFn resend;                   // the destination's attempts
    const char* jobName = "spool";     // the resender's jobs (and workers) are named so
    common::Clock* clock = nullptr;    // nullptr: the process clock
    FileStateTable* files = nullptr;   // nullptr: FileStateMap()
    std::stop_token stop;              // the owner's stop: cuts a resend's pauses short too
    // Samples per second resent chunks may carry, read before each file; unset or 0: unknown, and
    // the chunks go with the fixed random pauses.
    std::function<double()> resendRate;
  };
  explicit Spool(Options opts);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // ---- writer (the outbox's consumer and the stop, one at a time) ----
  // Appends `batch` to the current spool file.
  void startToStore(const agent::sample::MetricList& batch);
  // The name of the file to write in `dir`, creating a new one when needed; empty on error.
  std::string getDataFileName(const std::string& dir);
  void StoreThroughBuff(const std::string& path, const agent::sample::MetricList& batch);
  // Deletes the oldest spool files of `dir` until `incoming` more bytes fit within `limit` bytes.
  // The file `current` (about to receive them) goes last, and a file the resender is reading is
  // left to it. Each deletion is logged and its lines counted in SpoolOverflowDroppedNum.
  void keepWithinLimit(const std::string& dir, const std::string& current, int64_t incoming, int64_t limit);
  // Closes the file being written: it takes no more batches and may be resent at once, without
  // waiting for its split time (the service is back, and what it holds is the whole outage).
  void Seal();

  // ---- reader ----
  // Starts the resender on `sched`; returns at once. Every second (timed from the end of the last
  // look or resend) a quick look at the directory runs; only when it finds resendable files does a
  // blocking job resend them (it may wait minutes on pauses and a hanging service, so it never
  // holds a worker that periodic work needs).
  void StartResendTimers(common::Scheduler& sched);
  // The directory the resender reads (fixed at its start; the writer's until then).
  std::string readDir() const;
  // One scan of the resender: resends the resendable files, newest first.
  void scanOnce(std::stop_token st = {});
  // Resends the files `names` (ascending, as getFileNameArr gives them), newest first.
  void resendFiles(const std::vector<int64_t>& names, std::stop_token st = {});
  // Deletes expired files of the reader's directory and returns, ascending, the numbers of the
  // files that may be resent.
  std::vector<int64_t> getFileNameArr(int64_t now);
  // Resends one file; true when it was delivered and deleted.
  bool ReadThroughBuff(const std::string& path, std::stop_token st = {});
  // Retries a chunk until it is delivered (true) or a newer spool file of this directory becomes
  // resendable (false).
  bool persistentSend(const agent::sample::MetricList& items, int64_t limit, std::stop_token st = {});
  bool checkLatestFileChange();

  // Ends the resender, waiting for a resend in progress (its pauses are cut short).
  void Stop();

  // What the spool holds now: its files, their bytes, and the age in seconds at `now` of the
  // oldest (by the creation second in its name). Zeros when the directory is empty or missing.
  struct Usage {
    int64_t files = 0;
    int64_t bytes = 0;
    int64_t oldestAge = 0;
  };
  Usage Measure(int64_t now) const;

  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }
  int64_t LatestFileName() const { return latestFileName_.load(); }

 private:
  common::Clock& clock() const { return opts_.clock ? *opts_.clock : common::DefaultClock(); }
  FileStateTable& files() const { return opts_.files ? *opts_.files : FileStateMap(); }
  bool sleepSeconds(int64_t s, std::stop_token st);
  // The rate (samples/s) the next file's resend keeps to; 0: unpaced.
  double pacedRate() const;
  // Waits for the turn of a paced chunk of `n` samples; false when stopped.
  bool awaitTurn(size_t n, double rate, std::stop_token st);
  // A paced chunk of `n` samples was delivered: the next one waits for the samples it carried.
  void tookTurn(size_t n, double rate);

  Options opts_;
  std::mutex writeMu_;
  std::atomic<int64_t> storeTimeStamp_{0};
  std::atomic<int64_t> latestFileName_{0};
  // Files named up to this second were sealed: due at once, and never written again.
  std::atomic<int64_t> sealedUpTo_{0};
  std::atomic<int64_t> writtenTo_{0};  // the file the last batch went to
  // Whether the files being resent are old enough to near their retention (then never paced).
  std::atomic<bool> catchingUp_{false};
  std::mutex paceMu_;
  int64_t nextTurnMs_ = 0;  // monotonic ms from which the next paced chunk may go; 0: none yet
  mutable std::mutex dirMu_;
  std::string readDir_;  // set when the resender starts
  struct Resender;
  std::mutex tasksMu_;
  std::shared_ptr<Resender> resender_;
  // Paths the resender has open. The size limit deletes none of them, and deletes others under
  // this lock, so a resender never sends a file that was counted as dropped.
  std::mutex readingMu_;
  std::set<std::string> reading_;
};

}  // namespace agent::delivery
