// Every metric name the catalogued collectors emit must be in the catalogue: the overview the local
// API serves is read by people looking for the metric a sample carries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "agent/catalog/metric.h"
#include "agent/collectors/cpustat.h"
#include "agent/collectors/dfstat.h"
#include "agent/collectors/iostat.h"
#include "agent/collectors/memload.h"
#include "agent/collectors/process.h"
#include "agent/host/proc.h"

namespace catalog = agent::catalog;
namespace collectors = agent::collectors;
namespace host = agent::host;

namespace {

// Seeds the set with two names taken straight from catalogue constants, then adds the name behind
// each pointer in the overview's groups. A name listed twice collapses into one entry.
std::set<std::string> catalogued() {
  std::set<std::string> names{catalog::ProcTotalCount.Name, catalog::ProcCountUsedPercent.Name};
  for (const auto& [group, entries] : catalog::MetricOverview())
    for (const auto* m : entries) names.insert(m->Name);
  return names;
}

// One count fills all the request, merge, sector and time counters, so two readings move them by
// the same amount. The time goes into both TS and Mono, which keeps the two clocks in step.
host::DiskStats disk(int64_t tsMillis, uint64_t count) {
  host::DiskStats d;
  d.Major = 8;
  d.Device = "sda";
  d.ReadRequests = d.ReadMerged = d.ReadSectors = d.MsecRead = count;
  d.WriteRequests = d.WriteMerged = d.WriteSectors = d.MsecWrite = d.MsecTotal = count;
  d.TS = d.Mono = tsMillis;
  return d;
}

}  // namespace

TEST(CatalogNames, EveryEmittedNameIsCatalogued) {
  collectors::CpuHistory cpu;
  // Two readings are needed because percentages come from differences. Each column moves by 8, so
  // both lines have a window.
  for (const char* text : {"cpu  1 1 1 1 1 1 1 1 1 1\ncpu0 1 1 1 1 1 1 1 1 1 1\n",
                           "cpu  9 9 9 9 9 9 9 9 9 9\ncpu0 9 9 9 9 9 9 9 9 9 9\n"}) {
    host::ProcStat ps;
    host::ParseProcStat(text, ps);
    cpu.Push(std::move(ps));
  }

  collectors::DiskHistory io;
  io.Push({disk(1700000000000, 1)});
  io.Push({disk(1700000002000, 50)});
  agent::config::BlackWhiteList everyDevice;
  everyDevice.WhiteList = {"."};

  // Replaces statfs with fixed numbers. Blocks and inodes are both non-zero, since a zero count
  // would suppress the samples whose names are to be checked.
  auto usage = [](const std::string& d, const std::string& p, const std::string& ro, host::DeviceUsage& out) {
    out = host::ComputeDeviceUsage(d, p, ro, host::FsStat{1000, 400, 300, 100, 25, 4096});
    return common::Status();
  };

  // The process watch and count read this host's /proc, watching this test's own process.
  host::ProcFs proc("/proc");
  auto self = proc.Name(::getpid());
  // The name is dereferenced in the table below, so the test has to stop here without one.
  ASSERT_TRUE(self.has_value());

  struct Case {
    const char* collector;
    agent::sample::MetricList samples;
  } cases[] = {
      {"cpu", cpu.Metrics()},
      {"io", io.Metrics(everyDevice)},
      {"df", collectors::DfSamples({{"/dev/sda1", "/", "0"}}, usage)},
      {"load", collectors::LoadAvgSamples(host::Loadavg{0.5, 0.25, 0.125})},
      {"process", collectors::ProcessMetricsSafe(proc, {*self, "no-such-process-for-the-test"})},
      {"process count", collectors::ProcessPercent(proc)},
  };
  const auto names = catalogued();
  for (const auto& c : cases) {
    // An empty list would let the loop below pass without checking a single name.
    EXPECT_FALSE(c.samples.empty()) << c.collector << " emitted nothing to check";
    for (const auto& s : c.samples) EXPECT_TRUE(names.count(s.metric())) << c.collector << " emits " << s.metric();
  }
}
