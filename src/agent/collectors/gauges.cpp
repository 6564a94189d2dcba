/*
 * Owns the Prometheus registry and the gauge families that collectors write to, and renders them
 * as text. The registry and nearly all families are created together on first access; the memory
 * families join when first asked for. Collectors fetch a family through its accessor and store a
 * value with SetGauge, and GaugeExposition later collects whatever the registry holds. The
 * connection gauges are different: their values are pulled from the connection pools at the moment
 * of rendering.
 */
#include "agent/collectors/gauges.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "agent/rpc/pool.h"

namespace agent::collectors {

namespace {

// The pointers refer to families owned by the registry and stay valid as long as it does; nothing
// here deletes them.
struct Families {
  // Created by its member initializer, which runs before the constructor body, because host()
  // registers into it from there.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  GaugeFamily* cpuUsage;
  GaugeFamily* cpuIowait;
  GaugeFamily* cpuIrq;
  GaugeFamily* cpuSoftIrq;
  GaugeFamily* cpuIdle;
  GaugeFamily* cpuUser;
  GaugeFamily* cpuNice;
  GaugeFamily* cpuSystem;
  GaugeFamily* cpuSteal;
  GaugeFamily* cpuGuest;
  GaugeFamily* ioReadReq;
  GaugeFamily* ioWriteReq;
  GaugeFamily* ioUtil;
  GaugeFamily* dfFree;
  GaugeFamily* dfUsed;
  GaugeFamily* dfFreePct;
  GaugeFamily* dfUsedPct;
  GaugeFamily* inodesFree;
  GaugeFamily* inodesUsed;
  GaugeFamily* inodesFreePct;
  GaugeFamily* inodesUsedPct;
  GaugeFamily* ioReadBytes;
  GaugeFamily* ioWriteBytes;
  GaugeFamily* netIn;
  GaugeFamily* netOut;
  GaugeFamily* netInPct;
  GaugeFamily* netOutPct;
  GaugeFamily* load1;
  GaugeFamily* load5;
  GaugeFamily* load15;
  GaugeFamily* pluginCur;
  GaugeFamily* pluginMax;
  GaugeFamily* pluginFail;
  GaugeFamily* transferConn;
  GaugeFamily* hbsConn;
  std::once_flag memOnce;
  // Atomic so that it can be read without going through memOnce.
  std::atomic<bool> memRegistered{false};
  // The memory pointers stay null until RegisterMemGauges has run, so go through the accessors,
  // which see to that first.
  GaugeFamily* memUsed = nullptr;
  GaugeFamily* memFree = nullptr;
  GaugeFamily* memUsedPct = nullptr;
  GaugeFamily* memFreePct = nullptr;

  // Adds the common prefix: "cpu_usage" becomes "sys_host_cpu_usage". The returned pointer is to
  // the family inside the registry.
  GaugeFamily* host(const std::string& name, const std::string& help) {
    return &prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(*registry);
  }

  // Sets all the pointers declared without an initializer. A new family needs a field, a line here
  // and an accessor; a forgotten line would leave an indeterminate pointer for the accessor to
  // follow.
  Families() {
    cpuUsage = host("cpu_usage", "node cpu usage");
    cpuIowait = host("cpu_iowait", "node cpu iowait");
    cpuIrq = host("cpu_irq", "node cpu irq");
    cpuSoftIrq = host("cpu_softirq", "node cpu softirq");
    cpuIdle = host("cpu_idle", "node cpu idle");
    cpuUser = host("cpu_user", "node cpu user");
    cpuNice = host("cpu_nice", "node cpu nice");
    cpuSystem = host("cpu_system", "node cpu system");
    cpuSteal = host("cpu_steal", "node cpu steal");
    cpuGuest = host("cpu_guest", "node cpu guest");
    ioReadReq = host("disk_io_read_requests", "node disk read iops");
    ioWriteReq = host("disk_io_write_requests", "node disk write iops");
    ioUtil = host("disk_io_util", "node disk io util");
    dfFree = host("disk_df_free", "node disk df free");
    dfUsed = host("disk_df_used", "node disk df used");
    dfFreePct = host("disk_df_free_percent", "node disk df free percent");
    dfUsedPct = host("disk_df_used_percent", "node disk df used percent");
    inodesFree = host("disk_inodes_free", "node disk inodes free");
    inodesUsed = host("disk_inodes_used", "node disk inodes used");
    inodesFreePct = host("disk_inodes_free_percent", "node disk inodes free percent");
    inodesUsedPct = host("disk_inodes_used_percent", "node disk inodes used percent");
    ioReadBytes = host("disk_io_read_bytes", "node disk io read bytes");
    ioWriteBytes = host("disk_io_Write_bytes", "node disk io write bytes");
    netIn = host("net_in_bytes", "node net in bytes");
    netOut = host("net_out_bytes", "node net out bytes");
    netInPct = host("net_in_percent", "node net in percent");
    netOutPct = host("net_out_percent", "node net out percent");
    load1 = host("loadavg1min", "node load avg 1 min");
    load5 = host("loadavg5min", "node load avg 5 min");
    load15 = host("loadavg15min", "node load avg 15 min");
    pluginCur = host("plugin_current_latency", "node plugin current latency");
    pluginMax = host("plugin_max_latency", "node plugin max latency");
    pluginFail = host("plugin_fail_num", "node plugin fail number");
    // These two names carry no "sys_host_" prefix, so they are built directly instead of through
    // host().
    transferConn = &prometheus::BuildGauge()
                        .Name("transfer_connections_create")
                        .Help("connections create nums")
                        .Register(*registry);
    hbsConn = &prometheus::BuildGauge()
                   .Name("heartbeat_connections_create")
                   .Help("connections create nums")
                   .Register(*registry);
  }
};

// Constructed on the first call, whichever accessor makes it, and thread-safe as a local static.
// This also avoids depending on the order in which static objects of different source files are
// initialized.
Families& fam() {
  static Families f;
  return f;
}

}  // namespace

prometheus::Registry& GaugeRegistry() { return *fam().registry; }
// Forces the construction now; without this call the first accessor used would do it. Calling it
// again has no effect.
void RegisterGauges() { (void)fam(); }

// The accessors from here to HbsConnCreateNums need no null check, since the constructor has set
// their pointers before fam() returns. Repeated calls give the same family.
GaugeFamily& ProCpuUsage() { return *fam().cpuUsage; }
GaugeFamily& ProCpuIowait() { return *fam().cpuIowait; }
GaugeFamily& ProCpuIrq() { return *fam().cpuIrq; }
GaugeFamily& ProCpuSoftIrq() { return *fam().cpuSoftIrq; }
GaugeFamily& ProcCpuIdle() { return *fam().cpuIdle; }
GaugeFamily& ProcCpuUser() { return *fam().cpuUser; }
GaugeFamily& ProcCpuNice() { return *fam().cpuNice; }
GaugeFamily& ProcCpuSystem() { return *fam().cpuSystem; }
GaugeFamily& ProcCpuSteal() { return *fam().cpuSteal; }
GaugeFamily& ProcCpuGuest() { return *fam().cpuGuest; }
GaugeFamily& ProIoReadRequests() { return *fam().ioReadReq; }
GaugeFamily& ProIoWriteRequests() { return *fam().ioWriteReq; }
GaugeFamily& ProIoUtil() { return *fam().ioUtil; }
GaugeFamily& ProDfFree() { return *fam().dfFree; }
GaugeFamily& ProDfUsed() { return *fam().dfUsed; }
GaugeFamily& ProDfFreePercent() { return *fam().dfFreePct; }
GaugeFamily& ProDfUsedPercent() { return *fam().dfUsedPct; }
GaugeFamily& ProInodesFree() { return *fam().inodesFree; }
GaugeFamily& ProInodesUsed() { return *fam().inodesUsed; }
GaugeFamily& ProInodesFreePercent() { return *fam().inodesFreePct; }
GaugeFamily& ProInodesUsedPercent() { return *fam().inodesUsedPct; }
GaugeFamily& ProIoReadBytes() { return *fam().ioReadBytes; }
GaugeFamily& ProIoWriteBytes() { return *fam().ioWriteBytes; }
GaugeFamily& ProNetInBytes() { return *fam().netIn; }
GaugeFamily& ProNetOutBytes() { return *fam().netOut; }
GaugeFamily& ProNetInPercent() { return *fam().netInPct; }
GaugeFamily& ProNetOutPercent() { return *fam().netOutPct; }
GaugeFamily& ProLoadAvg1Min() { return *fam().load1; }
GaugeFamily& ProLoadAvg5Min() { return *fam().load5; }
GaugeFamily& ProLoadAvg15Min() { return *fam().load15; }
GaugeFamily& ProPluginCurrentLatency() { return *fam().pluginCur; }
GaugeFamily& ProPluginMaxLatency() { return *fam().pluginMax; }
GaugeFamily& ProPluginFailNum() { return *fam().pluginFail; }
GaugeFamily& TransferConnCreateNums() { return *fam().transferConn; }
GaugeFamily& HbsConnCreateNums() { return *fam().hbsConn; }

// May be called from several threads and any number of times: one caller registers, and the others
// wait until it has finished.
void RegisterMemGauges() {
  auto& f = fam();
  std::call_once(f.memOnce, [&f] {
    f.memUsed = f.host("memory_used", "node memory used");
    f.memFree = f.host("memory_free", "node memory free");
    f.memUsedPct = f.host("memory_used_percent", "node memory used percent");
    f.memFreePct = f.host("memory_free_percent", "node memory free percent");
    // Set last, so a reader that sees true knows that the four families exist.
    f.memRegistered = true;
  });
}
// Asks without registering the memory families, unlike the four accessors below.
bool MemGaugesRegistered() { return fam().memRegistered.load(); }
// Registering first guarantees that the pointer is set before it is followed. After the first time
// this costs little more than a check of the once flag.
GaugeFamily& ProMemUsed() { RegisterMemGauges(); return *fam().memUsed; }
GaugeFamily& ProMemFree() { RegisterMemGauges(); return *fam().memFree; }
GaugeFamily& ProMemUsedPercent() { RegisterMemGauges(); return *fam().memUsedPct; }
GaugeFamily& ProMemFreePercent() { RegisterMemGauges(); return *fam().memFreePct; }

void SetGauge(GaugeFamily& family, const prometheus::Labels& labels, double value) {
  // Add returns the existing gauge when the family already has these labels, so a later call
  // overwrites the value instead of creating a duplicate.
  family.Add(labels).Set(value);
}

std::string GaugeExposition() {
  // The connection counters are the pools'; the gauges show them as of this exposition, from the
  // first connection on.
  const struct {
    GaugeFamily& family;
    const char* label;
    // Loaded once per exposition, so the test against zero and the value stored below use the same
    // number.
    int64_t value;
  } created[] = {{TransferConnCreateNums(), "TransferCreate", agent::rpc::TransferCreateGrpcConnections.load()},
                 {HbsConnCreateNums(), "HbsCreate", agent::rpc::HbsCreateGrpcConnections.load()}};
  for (const auto& c : created) {
    // At zero no gauge is created, which keeps the series out of the output until a first
    // connection has been made.
    if (c.value > 0) SetGauge(c.family, {{"connections", c.label}}, static_cast<double>(c.value));
  }
  // Must follow the loop above: Collect takes a snapshot, and a value set later would be missing
  // from this text.
  auto families = fam().registry->Collect();
  // Sorting by name gives the families a steady order in the text, with "heartbeat_" names before
  // "sys_host_" and "transfer_" ones. Being stable, the sort keeps families of equal name in the
  // order collected.
  std::stable_sort(families.begin(), families.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  prometheus::TextSerializer s;
  return s.Serialize(families);
}

}  // namespace agent::collectors
