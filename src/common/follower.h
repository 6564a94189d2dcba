// Follows a text file by name, like a reader that never reaches its end: lines are delivered from
// the start of the file and as they are appended; when the file is rotated (renamed away, deleted
// and re-created, or truncated) the old file is read to its end and the new one from its start. A
// missing file is waited for. Change notification comes from inotify; nothing is polled.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/status.h"

namespace common {

// Delivers every whole line (without its "\n") of `path` to `onLine` until `st` asks to stop. A
// last line without a line end is delivered only once its file has been rotated away. Returns the
// error when the follow cannot be set up (the inotify instance), otherwise success after the stop.
Status FollowFile(const std::string& path, std::stop_token st,
                  const std::function<void(std::string_view line)>& onLine);

}  // namespace common
