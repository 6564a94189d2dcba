#include "agent/discovery/nameservice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "common/clock.h"
#include "common/random.h"
#include "common/scheduler.h"
#include "log/logger.h"

namespace agent::discovery {

namespace {

// One watcher chain: a job of the process scheduler that waits for the watch (woken by its event,
// not blocking a thread), re-fetches and waits on the new watch.
struct ChainRun {
  NameContainer* c = nullptr;
  std::string connStr, shortName, path;
  zk::Watch watch;  // wakes the job when it fires
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  // Set when the connection has a session again: the children are read and the watch set anew,
  // whether or not the client kept it.
  std::atomic<bool> rearm{false};
  bool retry = false;  // the last read failed: read again after a pause
  int failures = 0;    // reads failed in a row, for the pause
  std::weak_ptr<zk::ZkConn> conn;  // the connection the watch was set on
  std::mutex idMu;  // the job id is set once Add returns; the watch's callback reads it
  common::Scheduler::JobId id = 0;
};

struct Chain {
  common::Job job;
  std::shared_ptr<std::atomic<bool>> done;
  std::weak_ptr<ChainRun> run;
};

using ChainKey = std::pair<const NameContainer*, std::string>;

std::mutex& chainsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<ChainKey, Chain>& chains() {
  static auto* m = new std::map<ChainKey, Chain>();
  return *m;
}

// Reads the children of `path` with a watch into `c`. In the background (a watcher chain) a lost
// connection is waited out with reConnect; in the foreground ErrConnect is returned at once and
// `unreachable` is set so the caller can hand the wait to a chain.
common::Status fetchWatched(NameContainer& c, const std::string& connStr, const std::string& shortName,
                            const std::string& path, zk::Watch& watch, std::stop_token st, bool background,
                            bool& unreachable, zk::ZkConnPtr* used = nullptr) {
  unreachable = false;
  zk::ZkConnPtr conn;
  if (auto s = zk::GetZkInstance(connStr, conn, st); !s.ok()) {
    logging::ERRORF("get zk instance fail:%s", s.message());
    if (!zk::IsErrConnect(s)) return s;
    if (!background) {
      unreachable = true;
      return s;
    }
    conn = reConnect(connStr, st);
    if (!conn) return common::Status::Error("stopped");
  }

  std::vector<std::string> children;
  zk::Stat stat;
  if (auto s = conn->GetChildrenWatcher(path, children, stat, watch); !s.ok()) {
    logging::ERRORF("get children %s instance fail:%s", path, s.message());
    if (!zk::IsConnectionClosed(s)) return s;
    if (background) {
      conn = reConnect(connStr, st);
      if (!conn) return common::Status::Error("stopped");
    } else if (auto s2 = zk::GetZkInstance(connStr, conn); !s2.ok()) {
      logging::ERRORF("get zk instance fail:%s", s2.message());
      unreachable = zk::IsErrConnect(s2);
      return s2;
    }
    if (auto s3 = conn->GetChildrenWatcher(path, children, stat, watch); !s3.ok()) return s3;
  }

  std::vector<std::string> fullNames;
  std::vector<NameNodeContent> records;
  for (const auto& child : children) {
    std::string full = path + "/" + child;
    std::string data;
    if (auto s = conn->GetNode(full, data); !s.ok()) {
      logging::ERRORF("get child data fail:%s", s.message());
      continue;
    }
    NameNodeContent rec;
    if (auto s = DecodeNameNode(data, rec); !s.ok()) {
      logging::ERRORF("parse name node[%s]'s content fail:%s", full, s.message());
      continue;
    }
    fullNames.push_back(std::move(full));
    records.push_back(std::move(rec));
  }
  c.SetNameBatch(shortName, fullNames, records);
  if (used) *used = conn;
  return {};
}

// Makes the chain's current watch wake its job. An event before the job id is known finds the job
// still to make its first run, which looks at the watch anyway.
void armWatch(const std::shared_ptr<ChainRun>& r) {
  r->watch.OnFire([weak = std::weak_ptr<ChainRun>(r)] {
    auto run = weak.lock();
    if (!run) return;
    std::lock_guard lk(run->idMu);
    common::Background().Wake(run->id);
  });
}

// How often a waiting chain looks at its connection, and how long without a session it bears.
constexpr common::Scheduler::Delay kSessionCheck = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kSessionGiveUp = 2 * zk::kSessionTimeout;

// Pause before reading again after a failed read: a second more per failure in a row, up to 30,
// plus up to a second at random so that a fleet does not come back in step.
common::Scheduler::Delay retryPause(int failures) {
  return std::chrono::seconds(std::min(failures, 30)) + std::chrono::milliseconds(common::RandInt(1000));
}

common::Scheduler::Delay chainStep(const std::shared_ptr<ChainRun>& r, std::stop_token st) {
  auto end = [&] {
    r->done->store(true);
    return common::Scheduler::kEnd;
  };
  while (!st.stop_requested()) {
    const bool rearm = r->rearm.exchange(false);
    bool fetch = rearm || r->retry;
    if (r->watch.Valid()) {
      if (auto ev = r->watch.Poll()) {
        logging::INFO("cat watcher", ev->String());
        r->watch = zk::Watch();  // spent
        if (ev->type == zk::EventType::NotWatching && ev->state == zk::State::Disconnected) {
          if (!reConnect(r->connStr, st)) return end();
        }
        fetch = true;
      }
    } else if (!r->retry) {  // started while ZooKeeper was unreachable
      if (!reConnect(r->connStr, st)) return end();
      fetch = true;
    }
    if (!fetch) {
      // A client that cannot get its session back (a server that lost its data refuses a client
      // that has seen later changes, for ever) would hold the watch without an event: past two
      // session time-outs the session is of no use, and the chain connects afresh.
      auto conn = r->conn.lock();
      if (conn && conn->WithoutSession() > kSessionGiveUp) {
        logging::WARNF("[nameservice][watch] no session with %s for %d s: connecting afresh", r->connStr,
                       static_cast<int>(conn->WithoutSession().count() / 1000));
        conn->Close();  // every watch on it ends, this one too
        r->conn.reset();
        continue;
      }
      return kSessionCheck;
    }
    if (rearm) logging::INFOF("[nameservice][watch] session of %s back: %s read again", r->connStr, r->path);
    // A watch still pending is armed again rather than doubled.
    zk::Watch next = r->watch;
    bool unreachable = false;
    zk::ZkConnPtr used;
    if (auto s = fetchWatched(*r->c, r->connStr, r->shortName, r->path, next, st, true, unreachable, &used);
        !s.ok()) {
      if (st.stop_requested()) return end();
      // The chain never gives up: without it the name would only follow the periodic refresh.
      r->retry = true;
      ++r->failures;
      const auto pause = retryPause(r->failures);
      logging::WARNF("[nameservice][watch] read of %s failed (%s), again in %d ms", r->path, s.message(),
                     static_cast<int>(pause.count()));
      return pause;
    }
    r->retry = false;
    r->failures = 0;
    r->conn = used;
    r->watch = std::move(next);
    armWatch(r);
  }
  return end();
}

// The ensemble's session is back (or new): every chain on it reads its children again and re-arms.
void onSession(const std::string& connStr) {
  std::lock_guard lk(chainsMu());
  for (auto& [key, chain] : chains()) {
    auto run = chain.run.lock();
    if (!run || run->connStr != connStr) continue;
    run->rearm.store(true);
    chain.job.Wake();
  }
}

// Starts the chain of the short name, replacing (and ending) an earlier one. An empty watch makes
// the chain connect first.
void startChain(NameContainer& c, const std::string& connStr, const std::string& shortName,
                const std::string& path, zk::Watch watch, const zk::ZkConnPtr& conn = nullptr) {
  auto run = std::make_shared<ChainRun>();
  run->conn = conn;
  run->c = &c;
  run->connStr = connStr;
  run->shortName = shortName;
  run->path = path;
  run->watch = std::move(watch);
  armWatch(run);
  static std::once_flag listening;
  std::call_once(listening, [] { zk::SetSessionListener(onSession); });
  Chain old;
  {
    std::lock_guard lk(chainsMu());
    auto& slot = chains()[ChainKey(&c, shortName)];
    old = std::move(slot);
    slot.done = run->done;
    slot.run = run;
    std::lock_guard idLk(run->idMu);
    // Blocking: while ZooKeeper is down a run waits in reConnect, and must not hold a worker of
    // the pool that collection needs.
    slot.job = common::Background().Add(
        "ns.watch", {}, [run](std::stop_token st) { return chainStep(run, st); }, common::Scheduler::Run::Blocking);
    run->id = slot.job.Id();
  }
  // The old chain is stopped and waited for here, outside the lock.
  old.job.Cancel();
}

}  // namespace

namespace {

// A host the channels may dial as "host:port": an IPv4 address or a DNS name. Anything else (a
// "unix:" or "dns:" target, a path, a name with a port of its own) would change what gRPC dials.
bool dialableHost(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    const char ch = host[i];
    if (ch == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && !(ch == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  return host.back() != '-';
}

}  // namespace

common::Status DecodeNameNode(const std::string& data, NameNodeContent& out) {
  out.Clear();
  if (!out.ParsePartialFromString(data)) return common::Status::Error("proto: cannot parse invalid wire-format data");
  if (!out.IsInitialized())
    return common::Status::Error("proto: required field not set: " + out.InitializationErrorString());
  if (!dialableHost(out.ip()))
    return common::Status::Error("instance address \"" + out.ip() + "\" is not an IPv4 address or a host name");
  if (out.port() < 1 || out.port() > 65535)
    return common::Status::Error("instance port " + std::to_string(out.port()) + " is outside 1..65535");
  return {};
}

common::Status FetchZkName(NameContainer& c, const std::string& connStr, const std::string& shortName,
                           const std::string& path) {
  zk::Watch watch;
  bool unreachable = false;
  zk::ZkConnPtr used;
  auto s = fetchWatched(c, connStr, shortName, path, watch, {}, false, unreachable, &used);
  if (s.ok()) {
    startChain(c, connStr, shortName, path, std::move(watch), used);
  } else if (unreachable) {
    startChain(c, connStr, shortName, path, zk::Watch());
  }
  return s;
}

common::Status FetchZkListName(NameContainer& c, const std::string& connStr, const std::string& shortName,
                               const std::string& path) {
  zk::ZkConnPtr conn;
  if (auto s = zk::GetZkInstance(connStr, conn); !s.ok()) {
    logging::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connStr);
    return s;
  }
  std::vector<std::string> children;
  if (auto s = conn->ListChildren(path, children); !s.ok()) {
    logging::ERRORF("[name_container][FetchZkName] get children %s instance error=%s", path, s.message());
    return s;
  }
  std::vector<std::string> fullNames;
  std::vector<NameNodeContent> records;
  for (const auto& child : children) {
    std::string full = path + "/" + child;
    std::string data;
    if (auto s = conn->GetNode(full, data); !s.ok()) {
      logging::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%s", full,
                      s.message());
      continue;
    }
    NameNodeContent rec;
    if (auto s = DecodeNameNode(data, rec); !s.ok()) {
      logging::ERRORF("[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%s", full,
                      s.message());
      continue;
    }
    fullNames.push_back(std::move(full));
    records.push_back(std::move(rec));
  }
  c.SetNameBatch(shortName, fullNames, records);
  return {};
}

void InitNameService(const std::string& connStr, const std::map<std::string, std::string>& names) {
  // Once the ensemble proved unreachable, the other names do not wait for it again: their chains
  // keep trying in the background.
  bool unreachable = false;
  for (const auto& [shortName, path] : names) {
    common::Status s;
    if (unreachable) {
      s = common::Status::Error(zk::ErrConnect);
      startChain(nameContainer(), connStr, shortName, path, zk::Watch());
    } else {
      s = FetchZkName(nameContainer(), connStr, shortName, path);
    }
    if (!s.ok()) {
      logging::ERROR("[update_names]fetch node name error: ", s.message());
      if (zk::IsErrConnect(s)) unreachable = true;
    }
  }
  logging::DEBUG("[update_names]name container info:", nameContainer().String());
}

void InitListNameService(const std::string& connStr, const std::map<std::string, std::string>& names) {
  for (const auto& [shortName, path] : names) {
    if (auto s = FetchZkListName(nameContainer(), connStr, shortName, path); !s.ok()) {
      logging::ERRORF("[nameservice][updateNames]fetch node name error: %s, zk server: %s, short name: %s",
                      s.message(), connStr, shortName);
    }
  }
  logging::DEBUG("[nameservice][updateNames] name container info:", nameContainer().String());
}

void StopWatchers() {
  std::map<ChainKey, Chain> taken;
  {
    std::lock_guard lk(chainsMu());
    taken.swap(chains());
  }
  for (auto& [key, chain] : taken) {
    chain.job.Cancel();  // waits for a run in progress
    if (chain.done) chain.done->store(true);
  }
}

size_t WatcherCount() {
  std::lock_guard lk(chainsMu());
  size_t n = 0;
  for (const auto& [key, chain] : chains())
    if (chain.done && !chain.done->load()) ++n;
  return n;
}

bool SleepController::Sleep(std::stop_token st) {
  ++count;
  int64_t n = count > 1 ? common::RandInt(count) : count;
  interval = std::chrono::seconds(n);
  return common::SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(interval), st);
}

zk::ZkConnPtr reConnect(const std::string& connStr, std::stop_token st) {
  SleepController sc;
  while (true) {
    if (!sc.Sleep(st)) return nullptr;
    zk::ZkConnPtr conn;
    if (zk::GetZkInstance(connStr, conn, st).ok()) return conn;
    if (st.stop_requested()) return nullptr;
  }
}

}  // namespace agent::discovery
