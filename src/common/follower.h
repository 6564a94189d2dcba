// Follows a text file by name, like a reader that never reaches its end: lines are delivered from
// the start of the file and as they are appended; when the file is rotated (renamed away, deleted
// and re-created, or truncated) the old file is read to its end and the new one from its start. A
// missing file is waited for. Change notification comes from inotify; nothing is polled.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/status.h"

namespace common {

// The follow as steps, for a caller that waits itself (a scheduler job woken by Fd()): each Step
// reads what is new. Lines go to `onLine`, which must outlive the follower.
class FileFollower {
 public:
  FileFollower(std::string path, std::function<void(std::string_view line)> onLine);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;
  // Makes the inotify instance; the error when the system refuses it.
  Status Open();
  // One round: watches the file's directory if not yet done, takes the pending notifications and
  // reads what is new, switching to a new file at the path. False while the directory is missing
  // (nothing can notify about it: step again shortly); true when Fd() tells of the next change.
  bool Step();
  // Readable when something may have changed; -1 before Open.
  int Fd() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Delivers every whole line (without its "\n") of `path` to `onLine` until `st` asks to stop. A
// last line without a line end is delivered only once its file has been rotated away. Returns the
// error when the follow cannot be set up (the inotify instance), otherwise success after the stop.
Status FollowFile(const std::string& path, std::stop_token st,
                  const std::function<void(std::string_view line)>& onLine);

}  // namespace common
