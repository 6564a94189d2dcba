#include "common/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/file.h"

namespace common {

namespace {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Waits for `fd` (when >= 0) or the timeout; false when `wakeFd` tells to stop.
bool waitReadable(int wakeFd, int fd, int timeoutMs) {
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    return !(fds[0].revents & POLLIN);
  }
}

}  // namespace

class FileFollower::Impl {
 public:
  Impl(std::string path, std::function<void(std::string_view)> onLine)
      : path_(std::move(path)), onLine_(std::move(onLine)) {
    auto parent = std::filesystem::path(path_).parent_path();
    dir_ = parent.empty() ? "." : parent.string();
  }

  Status Open() {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return Status::Error("inotify_init1: " + ErrnoText(errno));
    ino_ = inotify_.get();
    return {};
  }

  bool Step() {
    // The directory watch sees the file appear, be renamed and be written (by name); the watch on
    // the open file's inode sees writes that still reach it after it was renamed away.
    if (!dirWatched_) {
      if (::inotify_add_watch(ino_, dir_.c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_ATTRIB) < 0)
        return false;
      dirWatched_ = true;
    }
    // Notifications first: one arriving during the read below makes the descriptor readable again.
    drainEvents();
    sync();
    return true;
  }

  int Fd() const { return ino_; }

 private:
  void drainEvents() {
    alignas(inotify_event) char buf[8192];
    while (::read(ino_, buf, sizeof buf) > 0) {
    }
  }

  // Reads what is new in the current file and switches to a new file at the path when there is one.
  void sync() {
    readAvailable();
    struct stat byName;
    if (::stat(path_.c_str(), &byName) != 0) return;  // gone: keep the old file until a new one comes
    if (file_) {
      struct stat cur;
      if (::fstat(file_.get(), &cur) == 0 && cur.st_ino == byName.st_ino && cur.st_dev == byName.st_dev) {
        if (cur.st_size < offset_) {  // truncated in place
          offset_ = 0;
          partial_.clear();
          ::lseek(file_.get(), 0, SEEK_SET);
          readAvailable();
        }
        return;
      }
      // A new file took the name; the old one was read to its end above.
      if (!partial_.empty()) {
        onLine_(partial_);
        partial_.clear();
      }
      closeFile();
    }
    OwnedFd f(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return;  // raced with another rename; the next event retries
    file_.reset(f.release());
    offset_ = 0;
    fileWatch_ = ::inotify_add_watch(ino_, path_.c_str(), IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF);
    readAvailable();
  }

  void closeFile() {
    if (fileWatch_ >= 0) ::inotify_rm_watch(ino_, fileWatch_);
    fileWatch_ = -1;
    file_.reset();
  }

  void readAvailable() {
    if (!file_) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(file_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      offset_ += n;
      std::string_view chunk(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = chunk.find('\n')) != std::string_view::npos) {
        if (partial_.empty()) {
          onLine_(chunk.substr(0, pos));
        } else {
          partial_.append(chunk.substr(0, pos));
          onLine_(partial_);
          partial_.clear();
        }
        chunk.remove_prefix(pos + 1);
      }
      partial_.append(chunk);
    }
  }

  std::string path_;
  std::string dir_;
  std::function<void(std::string_view)> onLine_;
  OwnedFd inotify_;
  bool dirWatched_ = false;
  int ino_ = -1;
  int fileWatch_ = -1;
  OwnedFd file_;
  off_t offset_ = 0;
  std::string partial_;
};

FileFollower::FileFollower(std::string path, std::function<void(std::string_view line)> onLine)
    : impl_(std::make_unique<Impl>(std::move(path), std::move(onLine))) {}
FileFollower::~FileFollower() = default;
Status FileFollower::Open() { return impl_->Open(); }
bool FileFollower::Step() { return impl_->Step(); }
int FileFollower::Fd() const { return impl_->Fd(); }

Status FollowFile(const std::string& path, std::stop_token st,
                  const std::function<void(std::string_view line)>& onLine) {
  FileFollower f(path, [&onLine](std::string_view line) { onLine(line); });
  if (auto s = f.Open(); !s.ok()) return s;
  OwnedFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Status::Error("eventfd: " + ErrnoText(errno));
  std::stop_callback onStop(st, [&] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  });
  while (!st.stop_requested()) {
    // A missing directory cannot notify: look again shortly.
    const bool watching = f.Step();
    if (!waitReadable(wake.get(), watching ? f.Fd() : -1, watching ? -1 : 1000)) break;
  }
  return {};
}

}  // namespace common
