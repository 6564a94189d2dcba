#include "agent/delivery/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/config/config.h"
#include "agent/sample/metric_json.h"
#include "common/file.h"
#include "common/numbers.h"
#include "common/random.h"
#include "log/logger.h"

namespace agent::delivery {

namespace fs = std::filesystem;
using agent::sample::MetricList;
using agent::sample::MetricValue;

std::atomic<int64_t> UnmarshalFailedNum{0};
std::atomic<int64_t> SpoolOverflowDroppedNum{0};

// ---- file state table ----

void FileStateTable::ModifyFileState(const std::string& name, FileOperate state) {
  std::lock_guard lk(modifyMu_);
  std::shared_ptr<FileStateLock> entry;
  if (auto live = items_.Get(name)) {
    entry = std::move(*live);
    std::lock_guard elk(entry->mu);
    entry->IsWriting.store(state);
  } else {
    entry = std::make_shared<FileStateLock>();
    entry->IsWriting.store(state);
    entry->FileName = name;
  }
  items_.Set(name, std::move(entry));  // the mark's hour starts again
}

bool FileStateTable::GetFileState(const std::string& name) {
  auto entry = items_.Get(name);
  return entry && ToBool((*entry)->IsWriting.load());
}

FileStateTable& FileStateMap() {
  // Never destroyed: tasks that still run while the process exits may use it.
  static auto* table = new FileStateTable();
  return *table;
}

// ---- helpers ----

namespace {
// Spool files hold whole batches: not writable by group or others, never opened through a symbolic
// link planted in the spool directory, and a FIFO there fails the open instead of blocking it.
constexpr int kSpoolCreateFlags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr mode_t kSpoolMode = 0640;
constexpr mode_t kSpoolDirMode = 0750;
}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), kSpoolCreateFlags | O_RDWR | O_TRUNC, kSpoolMode);
  if (fd < 0) return "open " + path + ": " + common::ErrnoText(errno);
  ::close(fd);
  return {};
}

namespace {

// A spool file's name: the decimal second it was started in.
bool parseName(const std::string& s, int64_t& out, std::string& err) {
  int64_t v = 0;
  common::NumErr e = common::ParseInt64(s, v);
  if (e != common::NumErr::None) {
    err = common::NumErrText("strconv.Atoi", s, e);
    return false;
  }
  out = v;
  return true;
}

// Entry names of `dir` in ascending order; false with `err` on a listing error.
bool listDir(const std::string& dir, std::vector<std::string>& names, std::string& err) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    err = "open " + dir + ": " + ec.message();
    return false;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      err = "readdirent " + dir + ": " + ec.message();
      return false;
    }
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return true;
}

// Whether the file is non-empty and its last byte is not a line end.
bool endsMidLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool mid = false;
  struct stat st;
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1) mid = last != '\n';
  ::close(fd);
  return mid;
}

// Lines of a spool file from byte `from` on (a last line without its line end counts too); -1 when
// it cannot be read.
int64_t countLines(const std::string& path, int64_t from = 0) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (from > 0 && ::lseek(fd, from, SEEK_SET) != from) {
    ::close(fd);
    return -1;
  }
  int64_t lines = 0;
  char last = '\n';
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    lines += std::count(buf, buf + n, '\n');
    last = buf[n - 1];
  }
  ::close(fd);
  return lines + (last != '\n' ? 1 : 0);
}

// Beside a spool file whose resend stopped part-way, NAME.sent holds the bytes of its head already
// delivered (a decimal count and a line end), so that the next resend goes on after them instead of
// sending them again. It is replaced whole (NAME.sent.tmp renamed over it) after each delivered
// chunk: a crash at any point leaves the old count or the new one, so at most one chunk goes twice
// and none is skipped.
constexpr const char* kSentSuffix = ".sent";
constexpr const char* kSentTmpSuffix = ".sent.tmp";

std::string sentPath(const std::string& path) { return path + kSentSuffix; }

// Whether `name` is one of the files kept beside spool file `stem` (a number).
bool sidecarOf(const std::string& name, std::string& stem) {
  for (const char* suffix : {kSentSuffix, kSentTmpSuffix}) {
    const std::string sfx(suffix);
    if (name.size() <= sfx.size() || name.compare(name.size() - sfx.size(), sfx.size(), sfx) != 0) continue;
    stem = name.substr(0, name.size() - sfx.size());
    int64_t v;
    return common::ParseInt64(stem, v) == common::NumErr::None;
  }
  return false;
}

void removeSidecars(const std::string& path) {
  ::unlink((path + kSentSuffix).c_str());
  ::unlink((path + kSentTmpSuffix).c_str());
}

// Where the resend of the spool file open as `fd` (of `size` bytes) goes on: the count beside it
// when it is one the resender wrote (a small regular file holding a number) and points at the start
// of a line within the file; 0 otherwise, so that a damaged or planted count can only make lines go
// twice, never skip one.
int64_t readSent(const std::string& path, int fd, int64_t size) {
  const std::string sp = sentPath(path);
  int sfd = ::open(sp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (sfd < 0) {
    if (errno == ELOOP) ::unlink(sp.c_str());
    return 0;
  }
  struct stat st;
  char buf[32];
  ssize_t n = -1;
  if (::fstat(sfd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size < static_cast<off_t>(sizeof buf))
    n = ::read(sfd, buf, sizeof buf);
  ::close(sfd);
  int64_t offset = 0;
  std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  char before = 0;
  if (common::ParseInt64(text, offset) != common::NumErr::None || offset < 0 || offset > size ||
      (offset > 0 && (::pread(fd, &before, 1, offset - 1) != 1 || before != '\n'))) {
    logging::ERRORF("[cache][ReadThroughBuff] %s is not a count of delivered bytes of %s: removed, the file is resent from its start\n",
                    sp, path);
    ::unlink(sp.c_str());
    return 0;
  }
  return offset;
}

// Records that the first `offset` bytes of `path` were delivered; false (logged) when it cannot.
bool writeSent(const std::string& path, int64_t offset) {
  const std::string tmp = path + kSentTmpSuffix;
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSpoolMode);
  bool ok = fd >= 0;
  if (ok) {
    const std::string text = std::to_string(offset) + "\n";
    ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
  }
  ok = ok && ::rename(tmp.c_str(), sentPath(path).c_str()) == 0;
  if (!ok) {
    logging::ERRORF("[cache][ReadThroughBuff] cannot record the delivered part of %s: %s\n", path, common::ErrnoText(errno));
    ::unlink(tmp.c_str());
  }
  return ok;
}

// Lines of `path` after its delivered head (the count beside it); -1 when it cannot be read.
int64_t undeliveredLines(const std::string& path) {
  int64_t offset = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) offset = readSent(path, fd, st.st_size);
    ::close(fd);
  }
  return countLines(path, offset);
}

}  // namespace

// ---- spool ----

Spool::Spool(Options opts) : opts_(std::move(opts)) {}

Spool::~Spool() { Stop(); }

// The resender: the look and the resend it wakes.
struct Spool::Resender {
  common::Job look;
  common::Job send;
  std::mutex mu;
  std::vector<int64_t> due;  // what the look found, for the resend
  bool sending = false;      // from the wake until the resend ends: the look stands aside
};

void Spool::Stop() {
  std::shared_ptr<Resender> r;
  {
    std::lock_guard lk(tasksMu_);
    r.swap(resender_);
  }
  if (!r) return;
  r->look.Cancel();
  r->send.Cancel();  // cuts the pauses of a resend short and waits for it
}

std::string Spool::readDir() const {
  std::lock_guard lk(dirMu_);
  return readDir_.empty() ? opts_.dir() : readDir_;
}

bool Spool::sleepSeconds(int64_t s, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (s <= 0) return true;
  return clock().SleepFor(std::chrono::seconds(s), st);
}

void Spool::startToStore(const MetricList& batch) {
  const std::string dir = opts_.dir();
  if (dir.empty()) {
    // An unset directory would put spool files at the file-system root.
    logging::ERRORF("[cache][startToStore] spool directory is not configured, %d samples dropped\n",
                    static_cast<int>(batch.size()));
    return;
  }
  std::lock_guard lk(writeMu_);
  int64_t stamp = storeTimeStamp_.load();
  std::string name = std::to_string(stamp);
  int64_t now = clock().Now();
  auto cfg = agent::config::Config();
  if (stamp == 0 || now - stamp > cfg->Resender.Splittime || stamp <= sealedUpTo_.load()) {
    std::string got = getDataFileName(dir);
    if (!got.empty()) {
      name = got;
    } else {
      // No current file could be settled: start a fresh one named by this second rather than append
      // to a stale or never-created name that the resender would delete unread as expired.
      now = std::max(now, sealedUpTo_.load() + 1);
      name = std::to_string(now);
      storeTimeStamp_.store(now);
    }
  }
  writtenTo_.store(std::strtoll(name.c_str(), nullptr, 10));
  if (int64_t limit = cfg->Resender.Maxsize; limit > 0) {
    std::string lines;
    for (const auto& m : batch) {
      agent::sample::AppendMetricLine(lines, m);
      lines.push_back('\n');
    }
    // MiB; a limit too large to count in bytes is no limit.
    if (limit <= (INT64_MAX >> 20)) keepWithinLimit(dir, name, static_cast<int64_t>(lines.size()), limit << 20);
  }
  StoreThroughBuff(dir + "/" + name, batch);
}

void Spool::Seal() {
  std::lock_guard lk(writeMu_);
  const int64_t written = writtenTo_.load();
  if (written > sealedUpTo_.load()) sealedUpTo_.store(written);
}

namespace {

struct SpoolFile {
  std::string name;
  int64_t number;  // the creation second the name holds
  int64_t size;
};

// The regular files of `dir` whose names are numbers, in directory order; false when `dir` cannot
// be listed.
bool spoolFiles(const std::string& dir, std::vector<SpoolFile>& files) {
  std::vector<std::string> names;
  std::string err;
  if (!listDir(dir, names, err)) return false;
  for (const auto& n : names) {
    int64_t v;
    std::string perr;
    struct stat st;
    if (!parseName(n, v, perr) || ::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({n, v, static_cast<int64_t>(st.st_size)});
  }
  return true;
}

}  // namespace

Spool::Usage Spool::Measure(int64_t now) const {
  Usage u;
  std::vector<SpoolFile> files;
  if (!spoolFiles(readDir(), files)) return u;
  int64_t oldest = 0;
  for (const auto& f : files) {
    ++u.files;
    u.bytes += f.size;
    if (oldest == 0 || f.number < oldest) oldest = f.number;
  }
  if (oldest > 0 && now > oldest) u.oldestAge = now - oldest;
  return u;
}

void Spool::keepWithinLimit(const std::string& dir, const std::string& current, int64_t incoming, int64_t limit) {
  using File = SpoolFile;
  std::vector<File> files;  // spool files, oldest first once sorted
  if (!spoolFiles(dir, files)) return;  // getDataFileName or the write itself reports it
  int64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total + incoming <= limit) return;
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.number < b.number; });
  // The current file holds the newest spooled data: it goes only when all older files are gone.
  std::stable_partition(files.begin(), files.end(), [&](const File& f) { return f.name != current; });
  for (const auto& f : files) {
    if (total + incoming <= limit) break;
    const std::string path = dir + "/" + f.name;
    int64_t lines = undeliveredLines(path);
    {
      std::lock_guard lk(readingMu_);
      if (reading_.count(path)) continue;
      if (::unlink(path.c_str()) != 0) {
        // Gone already (the resender deletes expired and delivered files): its bytes are free.
        if (errno == ENOENT) total -= f.size;
        else logging::ERRORF("[cache][startToStore] remove file err: %s\n", "remove " + path + ": " + common::ErrnoText(errno));
        continue;
      }
    }
    removeSidecars(path);
    total -= f.size;
    if (lines < 0) lines = 0;
    SpoolOverflowDroppedNum.fetch_add(lines);
    logging::ERRORF("[cache][startToStore] spool directory %s is over its limit of %d MiB: removed file %s with %d lines\n",
                    dir, limit >> 20, f.name, lines);
  }
}

std::string Spool::getDataFileName(const std::string& dir) {
  int64_t now = clock().Now();
  // A sealed file is never written again, even when a new one would have its name.
  const int64_t sealed = sealedUpTo_.load();
  if (now <= sealed) now = sealed + 1;
  std::string name = std::to_string(now);
  std::string path = dir + "/" + name;
  if (!PathExists(dir)) {
    std::string err = common::EnsureDir(dir, kSpoolDirMode);
    if (!err.empty()) {
      logging::ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dir, err);
      return {};
    }
  }
  std::vector<std::string> names;
  std::string err;
  if (!listDir(dir, names, err)) {
    logging::ERRORF("[cache][getDataFileName] Find data dir err: %s\n", err);
    return {};
  }
  auto createNew = [&]() -> std::string {
    removeSidecars(path);  // a count left beside an earlier file of this name is not this file's
    std::string cerr = CreateFile(path);
    if (!cerr.empty()) {
      logging::ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path, cerr);
      return {};
    }
    storeTimeStamp_.store(now);
    return name;
  };
  if (names.empty()) return createNew();
  bool any = false;
  int64_t largest = 0;
  for (const auto& n : names) {
    int64_t v;
    std::string perr, stem;
    if (sidecarOf(n, stem)) continue;
    if (!parseName(n, v, perr)) {
      logging::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %s\n", n, perr);
      continue;
    }
    if (!any || v > largest) largest = v;
    any = true;
  }
  // A directory holding only foreign entries gets a spool file of its own.
  if (!any) return createNew();
  if (now - largest <= agent::config::Config()->Resender.Splittime && largest > sealed) return std::to_string(largest);
  return createNew();
}

void Spool::StoreThroughBuff(const std::string& path, const MetricList& batch) {
  struct Unmark {
    FileStateTable& t;
    const std::string& p;
    ~Unmark() { t.ModifyFileState(p, UnLock); }
  } unmark{files(), path};
  files().ModifyFileState(path, Lock);

  if (struct stat pst; ::lstat(path.c_str(), &pst) != 0 && errno == ENOENT) removeSidecars(path);
  int fd = ::open(path.c_str(), kSpoolCreateFlags | O_WRONLY | O_APPEND, kSpoolMode);
  if (fd < 0 && errno == ENOENT) {
    // The directory is gone (removed while running, or never made because the current name came
    // from the other spool directory): make it again rather than lose the batch.
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && common::EnsureDir(path.substr(0, slash), kSpoolDirMode).empty())
      fd = ::open(path.c_str(), kSpoolCreateFlags | O_WRONLY | O_APPEND, kSpoolMode);
  }
  if (fd < 0) {
    logging::ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
                    "open " + path + ": " + common::ErrnoText(errno));
    return;
  }
  // A file whose last line was cut short (a writer killed mid-batch, a write that ran out of space)
  // would glue that fragment to our first line and lose a good sample with it: start a line of our
  // own. Only the cut line stays undecodable.
  bool midLine = endsMidLine(path);
  std::string buf;
  buf.reserve(8192);
  const MetricValue* last = nullptr;
  auto flush = [&]() {
    if (buf.empty()) return;
    if (midLine) buf.insert(buf.begin(), '\n');
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        logging::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n",
                        last ? last->ShortDebugString() : std::string(), common::ErrnoText(errno));
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (off > 0) midLine = buf[off - 1] != '\n';
    buf.clear();
  };
  for (const auto& m : batch) {
    agent::sample::AppendMetricLine(buf, m);  // a value that is not finite leaves an empty line
    buf.push_back('\n');
    last = &m;
    if (buf.size() >= 4096) flush();
  }
  flush();
  ::close(fd);
}

void Spool::StartResendTimers(common::Scheduler& sched) {
  {
    std::lock_guard lk(dirMu_);
    readDir_ = opts_.dir();
  }
  const char* name = opts_.jobName;
  using Delay = common::Scheduler::Delay;
  static constexpr Delay kUntilWoken = common::Scheduler::kUntilWoken;
  static constexpr Delay kSecond = std::chrono::seconds(1);
  auto r = std::make_shared<Resender>();
  std::lock_guard lk(tasksMu_);
  // A resend may take minutes (pauses between chunks, retries, a service that does not answer):
  // a blocking job, which never holds a worker that periodic work needs. The next scan comes one
  // second after a resend ends, here; once one finds nothing the look takes over again.
  r->send = sched.Add(name, kUntilWoken, [this, r](std::stop_token st) -> Delay {
    std::vector<int64_t> due;
    {
      std::lock_guard rl(r->mu);
      if (!r->sending) return kUntilWoken;  // woken by nothing the look found
      due.swap(r->due);
    }
    if (due.empty()) due = getFileNameArr(clock().Now());
    if (due.empty()) {
      std::lock_guard rl(r->mu);
      r->sending = false;
      return kUntilWoken;
    }
    std::stop_source both;  // the job's cancel or the owner's stop
    std::stop_callback fromJob(st, [&] { both.request_stop(); });
    std::stop_callback fromOwner(opts_.stop, [&] { both.request_stop(); });
    resendFiles(due, both.get_token());
    return kSecond;
  }, common::Scheduler::Run::Blocking);
  // Listing and deleting files on a worker: a stalled disk must not stop the timing thread.
  r->look = sched.Add(name, kSecond, [this, r](std::stop_token) -> Delay {
    {
      std::lock_guard rl(r->mu);
      if (r->sending) return kSecond;
    }
    auto due = getFileNameArr(clock().Now());
    if (due.empty()) return kSecond;
    {
      std::lock_guard rl(r->mu);
      r->due = std::move(due);
      r->sending = true;
    }
    r->send.Wake();
    return kSecond;
  });
  resender_ = std::move(r);
}

void Spool::scanOnce(std::stop_token st) { resendFiles(getFileNameArr(clock().Now()), st); }

void Spool::resendFiles(const std::vector<int64_t>& names, std::stop_token st) {
  if (names.empty()) return;
  const std::string dir = readDir();
  latestFileName_.store(names.back());
  // A backlog whose oldest file has lived half its retention goes at the unpaced speed rather than
  // expire unsent.
  catchingUp_.store(clock().Now() - names.front() > agent::config::Config()->Resender.Retentiontime / 2);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (st.stop_requested()) return;
    if (!ReadThroughBuff(dir + "/" + std::to_string(*it), st)) return;
  }
}

std::vector<int64_t> Spool::getFileNameArr(int64_t now) {
  std::vector<int64_t> out;
  const std::string dir = readDir();
  if (dir.empty() || !PathExists(dir)) return out;
  std::vector<std::string> names;
  std::string err;
  if (!listDir(dir, names, err)) {
    logging::ERRORF("[cache][getFileNameArr] Find data dir err: %s\n", err);
    return out;
  }
  auto cfg = agent::config::Config();
  for (const auto& n : names) {
    int64_t v;
    std::string perr, stem;
    if (sidecarOf(n, stem)) {
      // Kept beside a spool file: goes with it (one whose file is gone was left by a stop between
      // the two removals).
      struct stat st;
      if (::lstat((dir + "/" + stem).c_str(), &st) != 0 && errno == ENOENT) ::unlink((dir + "/" + n).c_str());
      continue;
    }
    if (!parseName(n, v, perr)) {
      logging::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %s\n", n, perr);
      continue;
    }
    int64_t age = now - v;
    std::string path = dir + "/" + n;
    if (age > cfg->Resender.Retentiontime) {
      if (::remove(path.c_str()) != 0)
        logging::ERRORF("[cache][getFileNameArr]  remove file err: %s\n", "remove " + path + ": " + common::ErrnoText(errno));
      else
        removeSidecars(path);
    } else if (!files().GetFileState(path) && (age > cfg->Resender.Splittime || v <= sealedUpTo_.load())) {
      out.push_back(v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Spool::ReadThroughBuff(const std::string& path, std::stop_token st) {
  {
    std::lock_guard lk(readingMu_);
    reading_.insert(path);
  }
  struct Done {
    Spool& s;
    const std::string& p;
    ~Done() {
      std::lock_guard lk(s.readingMu_);
      s.reading_.erase(p);
    }
  } done{*this, path};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno != ELOOP) {
    logging::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", "open " + path + ": " + common::ErrnoText(errno));
    return false;
  }
  struct stat fst;
  if (fd < 0 || (::fstat(fd, &fst) == 0 && (!S_ISREG(fst.st_mode) || fst.st_nlink != 1))) {
    // Not a file the agent wrote (a symbolic link, a FIFO, a device, a second name of a file kept
    // elsewhere): never read, and taken away so that the files after it are resent.
    if (fd >= 0) ::close(fd);
    const bool removed = ::unlink(path.c_str()) == 0;
    logging::ERRORF("[cache][ReadThroughBuff] %s is not a regular file with one link: %s\n", path,
                    removed ? std::string("removed") : "remove: " + common::ErrnoText(errno));
    return removed;
  }
  // A resend that stopped part-way goes on after the chunks it delivered.
  const int64_t resumeAt = readSent(path, fd, static_cast<int64_t>(fst.st_size));
  if (resumeAt > 0 && ::lseek(fd, resumeAt, SEEK_SET) != resumeAt) {
    logging::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", "seek " + path + ": " + common::ErrnoText(errno));
    ::close(fd);
    return false;
  }
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    const int e = errno;
    ::close(fd);
    logging::ERRORF("[cache][ReadThroughBuff]  br err: %s\n", "open " + path + ": " + common::ErrnoText(e));
    return false;
  }
  struct Closer {
    FILE*& f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } closer{f};

  // Paced, a chunk waits for its turn and carries kPaceSeconds of the rate; the turns replace the
  // random pauses.
  const double rate = pacedRate();
  const size_t chunkMax =
      rate > 0 ? std::clamp<size_t>(static_cast<size_t>(rate * static_cast<double>(kPaceSeconds)), 1, kChunk) : kChunk;
  // Whether `chunk` was delivered (at its first try in `first`).
  auto deliver = [&](const MetricList& chunk, bool& first) {
    if (rate > 0 && !awaitTurn(chunk.size(), rate, st)) return false;
    first = opts_.resend(chunk, st);
    if (!first && !persistentSend(chunk, kPauseLimit, st)) return false;
    if (rate > 0) tookTurn(chunk.size(), rate);
    return true;
  };
  MetricList chunk;
  chunk.reserve(chunkMax);
  std::string line;
  bool cut = false;
  while (common::ReadLine(f, line, kMaxLine, &cut)) {
    if (cut) {
      UnmarshalFailedNum.fetch_add(1);
      logging::ERRORF("[receiver][ReadThroughBuff] a line over %d bytes skipped in %s\n", kMaxLine, path);
      continue;
    }
    MetricValue m;
    if (auto st = agent::sample::DecodeMetricLine(line, &m); !st.ok()) {
      UnmarshalFailedNum.fetch_add(1);
      logging::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", line, st.message());
      continue;
    }
    chunk.push_back(std::move(m));
    if (chunk.size() < chunkMax) continue;
    bool sent = false;
    if (!deliver(chunk, sent)) return false;  // the file stays; its resend goes on after the chunks delivered
    // Everything read so far is delivered (or undecodable): a later resend starts after it.
    if (const off_t at = ::ftello(f); at > 0) writeSent(path, at);
    if (rate <= 0 && sent && !sleepSeconds(common::RandInt(kPauseLimit), st)) return false;
    chunk.clear();
  }
  if (std::ferror(f)) {
    logging::ERRORF("[cache][ReadThroughBuff]  read file err: %s\n", common::ErrnoText(errno));
    // Stopping short would delete unread lines: keep the file for the next scan.
    return false;
  }
  if (bool sent = false; !chunk.empty() && !deliver(chunk, sent)) return false;
  std::fclose(f);
  f = nullptr;
  // The file before its count: a stop between the two leaves a count without its file (removed at
  // the next look), never a file without its count.
  if (::remove(path.c_str()) != 0)
    logging::ERRORF("[cache][ReadThroughBuff]  remove file err: %s\n", "remove " + path + ": " + common::ErrnoText(errno));
  else
    removeSidecars(path);
  if (rate > 0) return true;  // the turns space the files too
  if (sleepSeconds(common::RandInt(kPauseLimit), st)) clock().SleepFor(std::chrono::milliseconds(common::RandInt(1000)), st);
  return true;
}

double Spool::pacedRate() const {
  if (!opts_.resendRate || catchingUp_.load()) return 0;
  const double r = opts_.resendRate();
  return r > 0 ? r : 0;
}

bool Spool::awaitTurn(size_t n, double rate, std::stop_token st) {
  const int64_t period = static_cast<int64_t>(static_cast<double>(n) * 1000.0 / rate);
  int64_t at;
  {
    std::lock_guard lk(paceMu_);
    const int64_t now = clock().MonoMillis();
    // A resend that starts afresh (the first, or one long after the last turn) takes a random phase
    // within a turn: agents that all see their service come back at once then resend spread over
    // it, instead of each sending a chunk at once.
    if (nextTurnMs_ == 0 || now > nextTurnMs_ + period) nextTurnMs_ = now + common::RandInt(std::max<int64_t>(period, 1));
    at = nextTurnMs_;
  }
  if (st.stop_requested()) return false;
  return clock().SleepUntilMono(at, st);
}

void Spool::tookTurn(size_t n, double rate) {
  std::lock_guard lk(paceMu_);
  const int64_t now = clock().MonoMillis();
  // Counted from the delivery: a chunk that waited in retries does not leave the next one due.
  nextTurnMs_ = std::max(nextTurnMs_, now) + static_cast<int64_t>(static_cast<double>(n) * 1000.0 / rate);
}

bool Spool::persistentSend(const MetricList& items, int64_t limit, std::stop_token st) {
  while (!checkLatestFileChange()) {
    if (!sleepSeconds(common::RandInt(limit), st)) return false;
    if (opts_.resend(items, st)) return true;
  }
  return false;
}

// Newer data of this directory waits: the chunk in hand gives way to it.
bool Spool::checkLatestFileChange() {
  auto names = getFileNameArr(clock().Now());
  return !names.empty() && names.back() != latestFileName_.load();
}

}  // namespace agent::delivery
