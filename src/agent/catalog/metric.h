// The catalogue of built-in metric names with their display names, and the overview by group
// that the local API serves.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent::catalog {

// One catalogue entry: the metric name used in samples, its Chinese display name (UTF-8) and a
// short English description.
struct Metric {
  std::string Name;
  std::string NameCHN;
  std::string Annotation;
};

// A group of metrics, named by its text.
class MetricType {
 public:
  constexpr explicit MetricType(std::string_view text) : text_(text) {}
  std::string String() const { return std::string(text_); }
  constexpr std::string_view Text() const { return text_; }
  // Byte order of the texts, the order the overview is written in.
  friend constexpr auto operator<=>(const MetricType& a, const MetricType& b) { return a.text_ <=> b.text_; }
  friend constexpr bool operator==(const MetricType& a, const MetricType& b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

inline constexpr MetricType CPU{"cpu"};
inline constexpr MetricType DISK{"disk"};
inline constexpr MetricType IO{"io"};
inline constexpr MetricType LOAD{"load"};
inline constexpr MetricType NET{"net"};
inline constexpr MetricType MEM{"memory"};
inline constexpr MetricType SOCKET{"socket"};
inline constexpr MetricType PROC{"process"};
inline constexpr MetricType KLOG{"kernel_log"};
inline constexpr MetricType SELF{"self_monitor"};

extern const Metric CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem, CpuSteal,
    CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90;
extern const Metric DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly, DiskInodesFree,
    DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent;
extern const Metric DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite, DiskIoWriteReq,
    DiskIoWrqm;
extern const Metric LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
extern const Metric ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage;
// In no group of the overview.
extern const Metric ProcTotalCount, ProcCountUsedPercent;

// Group to its entries in catalogue order. All ten groups are present; "net", "memory", "socket",
// "kernel_log" and "self_monitor" have no entries (written as null, not as an empty list).
using Overview = std::map<MetricType, std::vector<const Metric*>>;
const Overview& MetricOverview();

// The overview as the local API returns it: groups in byte order, entries as objects with "Name",
// "NameCHN" and "Annotation", null for a group without entries.
std::string MetricOverviewJSON();

}  // namespace agent::catalog
