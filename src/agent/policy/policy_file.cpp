// The saved policy: {"plugins": <plugin answer>, "klog": <rule answer>}, each answer in the
// protocol's JSON form, written atomically into the plugin directory.
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/policy/policy.h"
#include "common/file.h"

namespace agent::policy {

namespace {

using Json = nlohmann::json;

// Goes through protobuf's own JSON text and parses that back, so the result can be nested in a
// larger document. The schema's field names are kept rather than turned into camelCase. Parsing
// runs with exceptions off, so unreadable text comes back as a discarded value and is reported as
// an error.
common::Status toJson(const google::protobuf::Message& m, Json& out) {
  std::string text;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  auto st = google::protobuf::util::MessageToJsonString(m, &text, opts);
  if (!st.ok()) return common::Status::Error(st.ToString());
  out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return common::Status::Error("protocol JSON not readable");
  return {};
}

// Dumps the value to text again because protobuf's parser takes text. Fields the schema doesn't
// know are skipped, so extra keys in the file don't make it fail. After an error the message may
// be partly filled and must not be used.
common::Status fromJson(const Json& j, google::protobuf::Message& m) {
  if (!j.is_object()) return common::Status::Error("not an object");
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &m, opts);
  if (!st.ok()) return common::Status::Error(st.ToString());
  return {};
}

}  // namespace

// An empty directory stands for the current one; normalising then drops the leading "./" from the
// result.
std::string PolicyFilePath(const std::string& pluginDir) {
  return (std::filesystem::path(pluginDir.empty() ? "." : pluginDir) / kPolicyFileName).lexically_normal().string();
}

common::Status SavePolicyFile(const std::string& path, const Policy& p) {
  Json plugins, klog;
  if (auto st = toJson(p.plugins, plugins); !st.ok()) return st;
  if (auto st = toJson(p.klog, klog); !st.ok()) return st;
  const std::string text = Json{{"plugins", plugins}, {"klog", klog}}.dump(2) + "\n";

  // The temporary file sits beside the target, so the rename stays within one filesystem and
  // replaces the target in one step. mkostemp fills in the X's in place, so from then on tmp holds
  // the real name.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return common::Status::Error("create " + tmp + ": " + common::ErrnoText(errno));
  common::Status st;
  if (int e = common::WriteAll(fd, text)) st = common::Status::Error("write " + tmp + ": " + common::ErrnoText(e));
  // Durable before it replaces the old file, so a power cut leaves the old or the new policy.
  if (st.ok() && ::fsync(fd) != 0) st = common::Status::Error("fsync " + tmp + ": " + common::ErrnoText(errno));
  ::fchmod(fd, 0644);
  // The descriptor is closed even after an earlier failure, but st keeps the first error. The
  // rename runs only when everything before it succeeded.
  if (::close(fd) != 0 && st.ok()) st = common::Status::Error("close " + tmp + ": " + common::ErrnoText(errno));
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = common::Status::Error("rename " + tmp + ": " + common::ErrnoText(errno));
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

std::optional<Policy> LoadPolicyFile(const std::string& path, std::string& err) {
  err.clear();
  // A missing file returns nothing with err left empty, which tells "no saved policy" apart from a
  // file that is there but can't be used.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
  auto text = common::ReadFile(path, &err);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    err = "not a JSON object";
    return std::nullopt;
  }
  Policy p;
  // Both parts are required: if either is absent or malformed the whole load fails, so a
  // half-filled policy is never returned.
  for (auto [key, msg] : {std::pair<const char*, google::protobuf::Message*>{"plugins", &p.plugins},
                          std::pair<const char*, google::protobuf::Message*>{"klog", &p.klog}}) {
    auto it = j.find(key);
    if (it == j.end()) {
      err = std::string("no \"") + key + "\"";
      return std::nullopt;
    }
    if (auto st = fromJson(*it, *msg); !st.ok()) {
      err = std::string("\"") + key + "\": " + st.message();
      return std::nullopt;
    }
  }
  p.plugins.clear_sessionid();
  p.klog.clear_sessionid();
  return p;
}

}  // namespace agent::policy
