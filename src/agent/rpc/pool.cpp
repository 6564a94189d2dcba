/*
 * Keeps idle channels in per-address queues and lends them to callers. A take picks an idle
 * connection under the pool's lock, then finishTake checks it outside the lock or makes a new one;
 * GrpcConn::Close gives it back through RestoreConn or drops its channel. Connections are returned
 * at the back of a queue and taken from the front, an order that both reuse and idle trimming rely
 * on. An address must have an entry in the table for its connections to be kept, so erasing the
 * entry also retires those currently lent out. The heartbeat path chooses its address by hash ring
 * first and looks only under that key.
 */
#include "agent/rpc/pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ctime>
#include <mutex>

#include "agent/config/config.h"
#include "agent/rpc/hashring.h"
#include "common/clock.h"
#include "common/random.h"
#include "log/logger.h"
#include "agent/discovery/container.h"

namespace agent::rpc {

std::atomic<int64_t> TransferCreateGrpcConnections{0};
std::atomic<int64_t> HbsCreateGrpcConnections{0};

void CountTransferCreate() { TransferCreateGrpcConnections.fetch_add(1); }

void CountHbsCreate() { HbsCreateGrpcConnections.fetch_add(1); }

namespace {

// The address a target names: "host:port" as it is, or gRPC's target forms "ipv4:A:PORT",
// "ipv6:[A]:PORT" (a numeric address only) and "dns:[//authority/]host:port". Empty for anything else.
std::string targetAddress(const std::string& target) {
  // Accepts only a literal address of the given family before the last colon. The port's own text
  // is not looked at here; it is left to Channel::Create.
  auto numericHost = [](const std::string& hostPort, int family) {
    std::string host = hostPort.substr(0, hostPort.rfind(':'));
    if (family == AF_INET6 && host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      // inet_pton takes a v6 address without its brackets.
      host = host.substr(1, host.size() - 2);
    }
    // Sized for the larger v6 form, so it also holds a v4 result.
    unsigned char buf[sizeof(in6_addr)];
    return hostPort.find(':') != std::string::npos && inet_pton(family, host.c_str(), buf) == 1;
  };
  if (target.rfind("ipv4:", 0) == 0) {
    const std::string rest = target.substr(5);
    return numericHost(rest, AF_INET) ? rest : std::string();
  }
  if (target.rfind("ipv6:", 0) == 0) {
    const std::string rest = target.substr(5);
    return numericHost(rest, AF_INET6) ? rest : std::string();
  }
  if (target.rfind("dns:", 0) == 0) {
    std::string rest = target.substr(4);
    if (rest.rfind("//", 0) == 0) {
      const auto slash = rest.find('/', 2);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    }
    return rest;
  }
  return target;
}

common::Status dial(const std::string& addr, bool viaProxy, std::shared_ptr<Channel>& out) {
  if (addr.empty()) return common::Status::Error("empty target address");
  const std::string target = targetAddress(addr);
  auto ch = target.empty() ? nullptr : Channel::Create(target, viaProxy);
  if (!ch) return common::Status::Error("invalid target address: " + addr);
  out = std::move(ch);
  return {};
}

// Channels are closed by dropping the last reference; this cannot fail.
void closeConn(const GrpcConnPtr& c) {
  // Only this reference is dropped; a caller that copied C keeps the channel alive. The GrpcConn
  // itself stays, and Usable then returns false for it.
  if (c) c->C.reset();
}

std::string joinList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += " ";
    s += v[i];
  }
  return s + "]";
}

}  // namespace

// Each channel is a connection of its own: closing one closes its socket.
common::Status DialPooled(const std::string& addr, std::shared_ptr<Channel>& out) { return dial(addr, false, out); }

common::Status DialFresh(const std::string& addr, std::shared_ptr<Channel>& out) { return dial(addr, true, out); }

bool GrpcConn::Usable() const {
  if (!C) return false;
  // Asking with false only looks at the state, so checking a pooled connection never dials it.
  const auto s = C->State(false);
  return s != ChannelState::TransientFailure && s != ChannelState::Shutdown && !C->Disconnected();
}

void GrpcConn::Close() {
  // Goes back under the address it was dialled to, whatever address the borrower asked for.
  // shared_from_this needs the object to be owned by a shared_ptr already, as those made in
  // finishTake are.
  if (Usable() && gCache != nullptr && !Expired(common::DefaultClock().Now())) {
    gCache->RestoreConn(shared_from_this(), addr);
    return;
  }
  C.reset();
}

// Completes a take for both getters. It must be called without `mu` held, because mallocGrpcCache
// locks it and the mutex is not recursive. `addr` is used only when a new connection has to be
// made; a pooled one keeps its own address.
ConnResult GrpcCache::finishTake(GrpcConnPtr taken, const std::string& addr, std::string existedAddr) {
  ConnResult res;
  // The peer may have closed the connection while it sat in the queue, so it is checked again
  // here. An unusable one is replaced by a new connection; the rest of the queue is not tried.
  if (taken && !taken->Usable()) {
    logging::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr);
    closeConn(taken);
    taken.reset();
  }
  if (!taken) {
    auto c = std::make_shared<GrpcConn>();
    c->addr = addr;
    c->gCache = this;
    c->timeStamp = common::DefaultClock().Now();
    if (const int64_t age = maxAge_.load(); age > 0) {
      // With a maximum of 600 s, `least` is 450 and the random part covers the remaining 150, so
      // the connection expires 450 to 600 s after its creation. The age is fixed here; a later
      // SetMaxAge does not change existing connections.
      const int64_t least = age - age / 4;
      c->expires = c->timeStamp + least + common::RandInt(age - least + 1);
    }
    auto st = DialPooled(addr, c->C);
    if (!st.ok()) {
      logging::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", st.message(), addr);
      res.status = st;
      return res;
    }
    // The counters are not touched here: this flag tells the caller that a connection was made.
    res.isNewCreated = true;
    // Creates the table entry now, since RestoreConn closes a connection whose address has none.
    mallocGrpcCache(addr);
    // The rejected connection's key may still be in here, and a new connection must report none.
    existedAddr.clear();
    taken = std::move(c);
  }
  res.conn = std::move(taken);
  res.existedAddr = std::move(existedAddr);
  return res;
}

// Must run under the exclusive lock, as it removes entries. Expired connections are moved to
// `aged` rather than closed, so the caller can close them after unlocking.
GrpcConnPtr GrpcCache::takeFresh(std::deque<GrpcConnPtr>& list, int64_t now, std::vector<GrpcConnPtr>& aged) {
  while (!list.empty()) {
    GrpcConnPtr c = std::move(list.front());
    list.pop_front();
    if (!c->Expired(now)) return c;
    aged.push_back(std::move(c));
  }
  return nullptr;
}

ConnResult GrpcCache::GetOneConn(const std::string& addr) {
  GrpcConnPtr taken;
  std::string existedAddr;
  std::vector<GrpcConnPtr> aged;
  const int64_t now = common::DefaultClock().Now();
  {
    std::unique_lock lk(mu);
    // Goes through the addresses in key order and stops at the first that yields a connection.
    // Expired ones met on the way are removed, even when the queue gives nothing usable.
    for (auto& [key, list] : grpcCache) {
      taken = takeFresh(list, now, aged);
      if (!taken) continue;
      existedAddr = key;
      break;
    }
  }
  // Closed after `mu` is released, so tearing channels down does not hold up other users of the
  // pool.
  for (auto& c : aged) closeConn(c);
  return finishTake(std::move(taken), addr, std::move(existedAddr));
}

common::Status HbsAddress(std::string& chosen, bool report) {
  // heartbeat.addr, when set, stands for the name service, as transfer.addr does for the transfer
  // service: a host without ZooKeeper reaches both.
  if (auto fixed = agent::config::Config()->Heartbeat.Addr; !fixed.empty()) {
    chosen = std::move(fixed);
    return {};
  }
  std::set<std::string> addrs;
  auto st = GetAllServiceAddr("heartbeatns", addrs);
  if (!st.ok()) {
    if (report) logging::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", st.message());
    return st;
  }
  // The set hands over its addresses sorted and without duplicates, so the same servers build the
  // ring from the same list whatever order the name service gave them in.
  const HashRing ring(std::vector<std::string>(addrs.begin(), addrs.end()));
  // With no registered server the ring is empty and Get returns an error, which is passed on to
  // the caller.
  st = ring.Get(agent::config::Config()->Ip, chosen);
  if (!st.ok() && report) logging::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", st.message());
  return st;
}

ConnResult GrpcCache::GetOneHbsConn() {
  ConnResult res;
  std::string chosen;
  if (auto st = HbsAddress(chosen); !st.ok()) {
    res.status = st;
    return res;
  }
  GrpcConnPtr taken;
  std::string existedAddr;
  std::vector<GrpcConnPtr> aged;
  const int64_t now = common::DefaultClock().Now();
  {
    std::unique_lock lk(mu);
    // Looks only under the chosen address, unlike GetOneConn: a connection to another heartbeat
    // server is no substitute. When the choice moves, idle connections under the old key stay
    // until they are swept or trimmed.
    auto it = grpcCache.find(chosen);
    if (it != grpcCache.end()) {
      taken = takeFresh(it->second, now, aged);
      if (taken) existedAddr = chosen;
    }
  }
  for (auto& c : aged) closeConn(c);
  return finishTake(std::move(taken), chosen, std::move(existedAddr));
}

// Keeps the connection only while its address is still in the table. If ClearConn erased the entry
// while the connection was lent out, it is closed here instead of bringing the address back.
void GrpcCache::RestoreConn(const GrpcConnPtr& conn, const std::string& addr) {
  bool kept = false;
  {
    std::unique_lock lk(mu);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end()) {
      // Stamped under the lock together with the push, so queue order matches the order of return
      // that ReleaseIdle reads from the front.
      conn->timeStamp = common::DefaultClock().Now();
      it->second.push_back(conn);
      kept = true;
    }
  }
  if (!kept) closeConn(conn);
}

size_t GrpcCache::ReleaseIdle(int64_t idleSeconds, size_t keep) {
  const int64_t before = common::DefaultClock().Now() - idleSeconds;
  std::vector<GrpcConnPtr> closing;
  {
    std::unique_lock lk(mu);
    for (auto& [key, list] : grpcCache) {
      // Oldest returned first: the front is idle longest.
      while (list.size() > keep && list.front()->timeStamp < before) {
        // With keep = 2 and five connections all past the limit, the three at the front go and the
        // two returned last stay.
        closing.push_back(std::move(list.front()));
        list.pop_front();
      }
    }
  }
  for (auto& c : closing) closeConn(c);
  if (!closing.empty()) logging::INFOF("[grpc][ReleaseIdle] closed %d idle connections\n", (int)closing.size());
  // closeConn empties the channels but leaves the vector's entries, so the size is still the
  // number closed.
  return closing.size();
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock lk(mu);
  // An existing queue is left as it is.
  grpcCache.try_emplace(addr);
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<GrpcConnPtr> taken;
    {
      std::unique_lock lk(mu);
      auto it = grpcCache.find(a);
      if (it != grpcCache.end()) {
        // The whole queue is moved out and its entry erased under one lock, so nobody can take or
        // return a connection in between. The lock is taken anew for each address, and closing
        // happens outside it.
        taken = std::move(it->second);
        grpcCache.erase(it);
      }
    }
    for (auto& c : taken) closeConn(c);
  }
}

void GrpcCache::clearExpireOnce(const std::string& name) {
  std::set<std::string> live;
  auto st = GetAllServiceAddr(name, live);
  // A failed lookup must end the sweep: `live` would be empty and every address would look gone. A
  // lookup that succeeds with no instances does clear the whole table.
  if (!st.ok()) {
    logging::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", st.message());
    return;
  }
  std::vector<std::string> expired;
  {
    // A shared lock is enough for reading. It has to be released before ClearConn, which takes the
    // same mutex exclusively and would otherwise deadlock.
    std::shared_lock lk(mu);
    for (const auto& [key, list] : grpcCache) {
      if (!live.count(key)) expired.push_back(key);
    }
  }
  if (expired.empty()) return;
  logging::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %s\n", joinList(expired));
  ClearConn(expired);
}

// Both callbacks hold a plain `this`, so the pool must outlive the returned job. The process-wide
// pools do, as they are never destroyed.
common::Job GrpcCache::ClearExpireConns(const std::string& name, common::Scheduler& sched) {
  static constexpr common::Scheduler::Delay kSweep = std::chrono::minutes(30);
  // A removed instance is let go of as soon as the name service reports it gone, on the thread
  // that brought the news (the sweep only reads the table and closes idle channels); the
  // subscription ends with the job.
  std::shared_ptr<void> onChange = agent::discovery::nameContainer().OnChange([this, name](const std::string& changed) {
    if (changed == name) clearExpireOnce(name);
  });
  // `onChange` is captured though the body never uses it: the copy in the job keeps the
  // subscription alive.
  return sched.Add("sweep", kSweep, [this, name, onChange](std::stop_token) {
    clearExpireOnce(name);
    return kSweep;
  }, common::Scheduler::Run::Inline);
}

std::map<std::string, int> GrpcCache::GetConnNums() const {
  std::map<std::string, int> out;
  std::shared_lock lk(mu);
  // Addresses with an empty queue are listed with 0; connections lent out are not counted.
  for (const auto& [key, list] : grpcCache) out[key] = static_cast<int>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> out;
  std::shared_lock lk(mu);
  for (const auto& [key, list] : grpcCache) {
    // Addresses without idle connections are left out here, unlike in GetConnNums.
    if (list.empty()) continue;
    auto& times = out[key];
    for (const auto& c : list) {
      const time_t t = static_cast<time_t>(c->timeStamp);
      struct tm tm;
      // Fills a local struct, so concurrent callers do not share localtime's static buffer. The
      // times are in the host's time zone.
      localtime_r(&t, &tm);
      char buf[32];
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      times.emplace_back(buf);
    }
  }
  return out;
}

// Never destroyed: channels must not be torn down during static destruction, after gRPC's own
// globals may already be gone.
GrpcCache& GGrpcCache() {
  static auto* c = new GrpcCache;
  return *c;
}

GrpcCache& HbsGrpcCache() {
  static auto* c = new GrpcCache;
  return *c;
}

common::Status GetAllServiceAddr(const std::string& name, std::set<std::string>& out) {
  // Cleared first, so a failure leaves the set empty rather than holding the previous answer.
  out.clear();
  std::vector<agent::discovery::NameNodeContent> recs;
  auto st = agent::discovery::GetAllInstance(name, recs);
  if (!st.ok()) return st;
  // Instances registered twice with the same ip and port collapse into one entry.
  for (const auto& r : recs) out.insert(fmt::sprintf("%s:%d", r.ip(), r.port()));
  return {};
}

}  // namespace agent::rpc
