/*
 * Turns the collected kernel log hits into gauge points: for each rule, one point of value 1 per
 * matching hit, or a single 0 when there is none.
 */
#include "agent/klog/collector.h"

#include <mutex>

#include "agent/klog/rules.h"
#include "agent/klog/reader.h"

namespace agent::klog {

sample::MetricList KernelLog() {
  auto& alarms = agent::klog::KernelLogCollector();
  // Held until the clear below, so that no hit added under this lock is wiped unreported.
  std::unique_lock lk(alarms);
  sample::MetricList out;
  for (const auto& rule : agent::klog::KlogConfPointer().GetItems()) {
    std::string tag = "type=" + rule->ShortName;
    bool any = false;
    for (const auto& hit : alarms.Items) {
      if (hit != rule->Name) continue;
      out.push_back(sample::GaugeValue("sys.host.kernel.log", 1, {tag}));
      any = true;
    }
    if (!any) out.push_back(sample::GaugeValue("sys.host.kernel.log", 0, {tag}));
  }
  alarms.Items.clear();
  return out;
}

}  // namespace agent::klog
