/*
 * Reports block and inode usage for the mounts that the configured white and black lists select.
 * DfMetrics lists the mounts and passes them to DfSamples together with a function that measures
 * one mount, so the sample logic can run over any list and any source of figures. A mount that
 * cannot be measured is logged and skipped while the rest are still reported. Besides returning
 * samples, the pass updates the shared disk gauges.
 */
#include "agent/collectors/dfstat.h"

#include <fmt/printf.h>

#include "agent/catalog/metric.h"
#include "agent/collectors/gauges.h"
#include "log/logger.h"

namespace agent::collectors {

sample::MetricList DfSamples(const std::vector<host::MountEntry>& mounts, const DeviceUsageFn& usage) {
  sample::MetricList out;
  for (const auto& m : mounts) {
    // Declared inside the loop so that no figures carry over from the previous mount.
    host::DeviceUsage u;
    auto st = usage(m.Device, m.Point, m.ReadOnly, u);
    if (!st.ok()) {
      logging::ERROR("[funcs][DfMetrics] collect disk capacity failed:", st.message(), m.Device, m.Point);
      continue;
    }
    if (u.BlocksAll == 0) continue;  // pseudo file systems without size
    // Device and mount go into a single tag string, whereas the gauges below take them as two
    // labels.
    const std::vector<std::string> tags{fmt::sprintf("device=%s,mount=%s", m.Device, m.Point)};
    out.push_back(sample::GaugeValue(catalog::DiskUsed.Name, static_cast<double>(u.BlocksUsed), tags));
    out.push_back(sample::GaugeValue(catalog::DiskFree.Name, static_cast<double>(u.BlocksFree), tags));
    out.push_back(sample::GaugeValue(catalog::DiskUsedPercent.Name, u.BlocksUsedPercent, tags));
    out.push_back(sample::GaugeValue(catalog::DiskFreePercent.Name, u.BlocksFreePercent, tags));
    out.push_back(sample::GaugeValue(catalog::DiskFsReadOnly.Name, u.ReadOnly, tags));
    // Some file systems report no inode total. Such a mount ends here with its five block samples,
    // and the inode samples and the gauges below are not written for it.
    if (u.InodesAll == 0) continue;
    out.push_back(sample::GaugeValue(catalog::DiskInodesUsed.Name, static_cast<double>(u.InodesUsed), tags));
    out.push_back(sample::GaugeValue(catalog::DiskInodesFree.Name, static_cast<double>(u.InodesFree), tags));
    out.push_back(sample::GaugeValue(catalog::DiskInodesUsedPercent.Name, u.InodesUsedPercent, tags));
    out.push_back(sample::GaugeValue(catalog::DiskInodesFreePercent.Name, u.InodesFreePercent, tags));
    const prometheus::Labels labels{{"device", m.Device}, {"mount", m.Point}};
    SetGauge(ProDfFree(), labels, static_cast<double>(u.BlocksFree));
    SetGauge(ProDfUsed(), labels, static_cast<double>(u.BlocksUsed));
    SetGauge(ProDfFreePercent(), labels, u.BlocksFreePercent);
    SetGauge(ProDfUsedPercent(), labels, u.BlocksUsedPercent);
    SetGauge(ProInodesFree(), labels, static_cast<double>(u.InodesFree));
    SetGauge(ProInodesUsed(), labels, static_cast<double>(u.InodesUsed));
    SetGauge(ProInodesFreePercent(), labels, u.InodesFreePercent);
    SetGauge(ProInodesUsedPercent(), labels, u.InodesUsedPercent);
  }
  return out;
}

// The braces fill the fields by position: white list before black list, and device, mount point,
// file system type in that order. Swapping two would still compile, as the lists look alike.
host::MountSelection MountSelectionOf(const config::FileSysConfig& fs) {
  return {{fs.MountDevice.WhiteList, fs.MountDevice.Blacklist},
          {fs.MountPoint.WhiteList, fs.MountPoint.Blacklist},
          {fs.FileSystem.WhiteList, fs.FileSystem.Blacklist}};
}

sample::MetricList DfMetrics() {
  std::vector<host::MountEntry> mounts;
  // The configuration is read on each call, so changed lists take effect at the next pass.
  auto st = host::ListMountPoint(mounts, MountSelectionOf(config::Config()->Collector.FileSys));
  // Without a mount list there is nothing to measure, and the pass yields no samples.
  if (!st.ok()) {
    logging::ERROR("[funcs][DfMetrics] get disk mount point failed:", st.message());
    return {};
  }
  return DfSamples(mounts, [](const std::string& d, const std::string& p, const std::string& ro,
                              host::DeviceUsage& u) { return host::BuildDeviceUsage(d, p, ro, u); });
}

}  // namespace agent::collectors
