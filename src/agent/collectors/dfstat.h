// Block and inode use and read-only state of the selected file systems.
#pragma once

#include <functional>
#include <vector>

#include "agent/config/config.h"
#include "agent/host/mounts.h"
#include "agent/sample/metric.h"
#include "agent/host/regexp.h"

namespace agent::collectors {

using host::CheckRegexpList;

using DeviceUsageFn = std::function<common::Status(const std::string& device, const std::string& point,
                                                   const std::string& readOnly, host::DeviceUsage& out)>;

// The collector body over a list of mounts; `usage` is statfs in the agent.
sample::MetricList DfSamples(const std::vector<host::MountEntry>& mounts, const DeviceUsageFn& usage);

// The mount selection the file-system lists of the configuration describe.
host::MountSelection MountSelectionOf(const config::FileSysConfig& fs);

// Collector of the disk-space group: the mounts the current configuration selects.
sample::MetricList DfMetrics();

}  // namespace agent::collectors
