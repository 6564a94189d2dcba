/*
 * Holds the metric catalogue to a fixed shape: the text of each metric type, the number of entries
 * per group, and the JSON text of the groups. MetricOverview maps a type to pointers to the
 * catalogue's own metric objects, and five of the ten groups have no entries. The JSON test checks
 * how such groups are written out, with their order, null for the empty ones and escaping.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent/catalog/metric.h"

namespace d = agent::catalog;

TEST(MetricType, Texts) {
  std::pair<d::MetricType, std::string> cases[] = {
      {d::CPU, "cpu"},       {d::DISK, "disk"},       {d::IO, "io"},       {d::LOAD, "load"},
      {d::NET, "net"},       {d::MEM, "memory"},      {d::SOCKET, "socket"}, {d::PROC, "process"},
      {d::KLOG, "kernel_log"}, {d::SELF, "self_monitor"},
  };
  for (auto& [t, want] : cases) EXPECT_EQ(t.String(), want);
}

TEST(MetricOverview, GroupsAndEntries) {
  const auto& o = d::MetricOverview();
  ASSERT_EQ(o.size(), 10u);
  EXPECT_EQ(o.at(d::CPU).size(), 14u);
  EXPECT_EQ(o.at(d::DISK).size(), 9u);
  EXPECT_EQ(o.at(d::IO).size(), 8u);
  EXPECT_EQ(o.at(d::LOAD).size(), 3u);
  EXPECT_EQ(o.at(d::PROC).size(), 6u);
  for (auto t : {d::NET, d::MEM, d::SOCKET, d::KLOG, d::SELF}) EXPECT_TRUE(o.at(t).empty()) << t.String();
  std::set<std::string> names;
  for (auto& [t, entries] : o) {
    // insert reports false for a name already in the set, which catches a metric listed in two
    // groups as well as twice in one.
    for (auto* m : entries) EXPECT_TRUE(names.insert(m->Name).second) << "listed twice: " << m->Name;
  }
  EXPECT_EQ(names.count(d::ProcTotalCount.Name), 0u);
  EXPECT_EQ(names.count(d::ProcCountUsedPercent.Name), 0u);
  // Compares addresses: the list must point at the catalogue object itself, not at a copy.
  EXPECT_EQ(o.at(d::IO)[4], &d::DiskIoWait);
  EXPECT_FALSE(d::DiskIoWait.Annotation.empty());
}

TEST(MetricOverview, JSONBytes) {
  std::string js = d::MetricOverviewJSON();
  // Groups in byte order, null for groups without entries, entries in catalogue order.
  std::vector<std::string> order = {"\"cpu\":[", "\"disk\":[", "\"io\":[", "\"kernel_log\":null,", "\"load\":[",
                                    "\"memory\":null,", "\"net\":null,", "\"process\":[", "\"self_monitor\":null,",
                                    "\"socket\":null}"};
  size_t pos = 0;
  for (auto& k : order) {
    size_t at = js.find(k, pos);
    ASSERT_NE(at, std::string::npos) << k;
    // Starting the next search at this hit makes a group that comes too early fail.
    pos = at;
  }
  // rfind with position 0 can match at the very start alone, so this is a prefix check.
  EXPECT_EQ(js.rfind(R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"},)", 0), 0u);
  EXPECT_NE(js.find(R"x({"Name":"sys.host.cpu.softirq.higher50","NameCHN":"cpu软中断超过%50的核数","Annotation":"cpu number(soft_irq \u003e 50)"})x"),
            std::string::npos);
  EXPECT_NE(js.find(R"("load":[{"Name":"sys.host.loadavg1min","NameCHN":"CPU1分钟平均负载","Annotation":"cpu load average in past 1 min"},{"Name":"sys.host.loadavg5min","NameCHN":"CPU5分钟平均负载","Annotation":"cpu load average in past 5 min"},{"Name":"sys.host.loadavg15min","NameCHN":"CPU15分钟平均负载","Annotation":"cpu load average in past 15 min"}],"memory":null,)"),
            std::string::npos);
  EXPECT_EQ(js.find("process.count"), std::string::npos);
  EXPECT_EQ(js.find('>'), std::string::npos);
}
