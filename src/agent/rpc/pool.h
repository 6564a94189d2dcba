// Pools of idle connections to the gRPC services, keyed by the address they were dialled to.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/rpc/channel.h"
#include "common/scheduler.h"
#include "common/status.h"

namespace agent::rpc {

class GrpcCache;

// One pooled connection. It belongs to its caller between GetOneConn/GetOneHbsConn and Close, and to
// its pool otherwise.
class GrpcConn : public std::enable_shared_from_this<GrpcConn> {
 public:
  std::shared_ptr<Channel> C;
  std::string addr;
  int64_t timeStamp = 0;  // creation time, then the time it was last handed back
  GrpcCache* gCache = nullptr;
  // When the connection is past its maximum age (seconds on the same clock as timeStamp); 0: never.
  int64_t expires = 0;

  // Hands the connection back to its pool when usable and not past its maximum age; otherwise
  // closes it.
  void Close();
  bool Expired(int64_t now) const { return expires != 0 && now >= expires; }
  // Not transient failure and not shut down, and its connection not ended by the peer since it was
  // up (an idle channel that never connected connects on its next call; one whose peer closed it is
  // dialled afresh, to the address the caller picks then).
  bool Usable() const;
};
using GrpcConnPtr = std::shared_ptr<GrpcConn>;

struct ConnResult {
  GrpcConnPtr conn;         // null on error
  bool isNewCreated = false;
  common::Status status;
  std::string existedAddr;  // pool key the connection came from; empty when newly dialled
};

// Makes a channel to `addr` without connecting yet: plaintext, environment proxy disabled. Fails only
// for a target a channel cannot be made for.
common::Status DialPooled(const std::string& addr, std::shared_ptr<Channel>& out);
// Makes a channel to `addr` for one call: plaintext, through the environment's proxy if it names one.
common::Status DialFresh(const std::string& addr, std::shared_ptr<Channel>& out);

class GrpcCache {
 public:
  GrpcCache() = default;
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Any idle connection of the pool (whatever its address), else a new one dialled to `addr`.
  ConnResult GetOneConn(const std::string& addr);
  // The idle connection (or a new one) to the heartbeat server that the hash ring picks for the
  // agent's address among the servers registered under "heartbeatns".
  ConnResult GetOneHbsConn();
  void RestoreConn(const GrpcConnPtr& conn, const std::string& addr);
  void mallocGrpcCache(const std::string& addr);
  void ClearConn(const std::vector<std::string>& addrs);
  // Adds the sweeper's job: every 1800 seconds, and at once whenever the name service's list of
  // `name` changes (a watch fired, a refresh read something new), it drops the addresses that the
  // name service no longer lists under `name`.
  common::Job ClearExpireConns(const std::string& name, common::Scheduler& sched);
  // Connections dialled from now on live at most `seconds` (each drawn between three quarters of
  // it and all of it, so that a fleet's connections do not end together), then are closed when
  // handed back or found idle, and the next call draws its address afresh: an instance added to
  // the name service gets its share of the callers. 0: no maximum.
  void SetMaxAge(int64_t seconds) { maxAge_.store(seconds); }
  // Closes the idle connections handed back more than `idleSeconds` ago, keeping the `keep` most
  // recently returned of each address: after a burst of concurrent calls the pool falls back to
  // what steady traffic uses. Returns the number closed.
  size_t ReleaseIdle(int64_t idleSeconds, size_t keep);
  // One sweep of ClearExpireConns.
  void clearExpireOnce(const std::string& name);
  std::map<std::string, int> GetConnNums() const;
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  ConnResult finishTake(GrpcConnPtr taken, const std::string& addr, std::string existedAddr);

  // Takes the oldest idle connection of `list` that is not past its age; older ones go to `aged`.
  static GrpcConnPtr takeFresh(std::deque<GrpcConnPtr>& list, int64_t now, std::vector<GrpcConnPtr>& aged);

  std::atomic<int64_t> maxAge_{0};
  mutable std::shared_mutex mu;
  std::map<std::string, std::deque<GrpcConnPtr>> grpcCache;
};

// The process-wide pools of the transfer and heartbeat services.
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

// Connections newly dialled for GGrpcCache and HbsGrpcCache.
extern std::atomic<int64_t> TransferCreateGrpcConnections;
extern std::atomic<int64_t> HbsCreateGrpcConnections;
// Count one new connection (the gauge set shows the counters at each exposition).
void CountTransferCreate();
void CountHbsCreate();

// The heartbeat server every heartbeat call goes to: heartbeat.addr when set, otherwise the one the
// hash ring picks for the agent's address among those registered under "heartbeatns". A failure is
// logged when `report` is on.
common::Status HbsAddress(std::string& chosen, bool report = true);
// Every address registered under the short name, as "ip:port".
common::Status GetAllServiceAddr(const std::string& name, std::set<std::string>& out);

}  // namespace agent::rpc
