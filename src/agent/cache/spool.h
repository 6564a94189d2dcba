// The disk spool: undeliverable batches are appended to files named by their creation second, and one
// resender per directory reads them back, newest first, and sends them again in paced chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cache/delivery.h"
#include "agent/funcs/metric.h"
#include "common/clock.h"
#include "common/scheduler.h"

namespace agent::cache {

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

// File name -> writing mark, with expiry (default one hour; expired entries purged every ten hours).
// Keyed by the last path element only, so the same name in two directories shares one entry.
class FileStateTable {
 public:
  static constexpr int64_t kDefaultExpiry = 3600;
  static constexpr int64_t kPurgeEvery = 36000;
  explicit FileStateTable(common::Clock* clock = nullptr) : clock_(clock) {}

  void ModifyFileState(const std::string& name, FileOperate state);
  // Off when the name is unknown or its entry has expired.
  bool GetFileState(const std::string& name);

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> state;
    int64_t expires = 0;
  };
  common::Clock& clock() const { return clock_ ? *clock_ : common::DefaultClock(); }
  void purgeLocked(int64_t now);

  common::Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> items_;
  int64_t lastPurge_ = 0;
};

// The process-wide file state table.
FileStateTable& FileStateMap();

// Spool lines that failed to decode since start.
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

  struct Options {
    Sender sender;                     // empty members fall back to the transfer client
    common::Clock* clock = nullptr;    // nullptr: the process clock
    FileStateTable* files = nullptr;   // nullptr: FileStateMap()
  };
  Spool();
  explicit Spool(Options opts);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // ---- writer (called with the receive queue's lock held) ----
  // Appends `batch` to the current spool file of `dir`.
  void startToStore(const std::string& dir, const agent::funcs::MetricList& batch);
  // The name of the file to write in `dir`, creating a new one when needed; empty on error.
  std::string getDataFileName(const std::string& dir);
  void StoreThroughBuff(const std::string& path, const agent::funcs::MetricList& batch);
  // Deletes the oldest spool files of `dir` until `incoming` more bytes fit within `limit` bytes.
  // The file `current` (about to receive them) goes last, and a file the resender is reading is
  // left to it. Each deletion is logged and its lines counted in SpoolOverflowDroppedNum.
  void keepWithinLimit(const std::string& dir, const std::string& current, int64_t incoming, int64_t limit);

  // ---- reader ----
  // Starts the resender of `dir` on `sched`; returns at once. Every second (timed from the end of
  // the last look or resend) a quick look at the directory runs on the timing thread; only when it
  // finds resendable files does a worker resend them. Batches read from a directory go back to the
  // gray service when `dir` is the configured gray spool directory (or, for any other directory, when
  // its path contains "gray").
  void FillPointTimmer(const std::string& dir, common::Scheduler& sched);
  // One scan of the resender: resends the resendable files of `dir`, newest first.
  void scanOnce(const std::string& dir, const std::string& direction, std::stop_token st = {});
  // Resends the files `names` (ascending, as getFileNameArr gives them) of `dir`, newest first.
  void resendFiles(const std::vector<int64_t>& names, const std::string& dir, const std::string& direction,
                   std::stop_token st = {});
  // Deletes expired files and returns, ascending, the numbers of the files that may be resent.
  std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);
  // Resends one file; true when it was delivered and deleted.
  bool ReadThroughBuff(const std::string& path, const std::string& direction, std::stop_token st = {});
  // Retries a chunk until it is delivered (true) or a newer spool file becomes resendable (false).
  bool persistentSend(const agent::funcs::MetricList& items, const std::string& direction, int64_t limit,
                      std::stop_token st = {});
  bool checkLatestFileChange();
  // Up to three attempts; true on the first success.
  bool sendData(const agent::funcs::MetricList& items, const std::string& direction, std::stop_token st = {});

  // Ends the resenders, waiting for a resend in progress.
  void Stop();

  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }
  int64_t LatestFileName() const { return latestFileName_.load(); }
  static std::string directionFor(const std::string& dir);

 private:
  common::Clock& clock() const { return opts_.clock ? *opts_.clock : common::DefaultClock(); }
  FileStateTable& files() const { return opts_.files ? *opts_.files : FileStateMap(); }
  bool sleepSeconds(int64_t s, std::stop_token st);

  Options opts_;
  std::mutex writeMu_;
  std::atomic<int64_t> storeTimeStamp_{0};
  std::atomic<int64_t> latestFileName_{0};
  struct Resender;
  std::mutex tasksMu_;
  std::vector<std::shared_ptr<Resender>> resenders_;
  // Paths the resenders have open. The size limit deletes none of them, and deletes others under
  // this lock, so a resender never sends a file that was counted as dropped.
  std::mutex readingMu_;
  std::set<std::string> reading_;
};

// The process-wide spool used by ReceiveDataCache and the entry's resenders.
Spool& DefaultSpool();

}  // namespace agent::cache
