/*
 * Turns the kernel log hits gathered since the last call into samples: one of value 1 per hit on a
 * rule's name, or a single 0 for a rule without hits.
 */
#include "agent/funcs/kernel_log.h"

#include <mutex>

#include "agent/config/klog_conf.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::funcs {

sample::MetricList KernelLog() {
  auto& alarms = agent::sys::KernelLogCollector();
  std::unique_lock lk(alarms);
  sample::MetricList out;
  for (const auto& rule : agent::config::KlogConfPointer().GetItems()) {
    std::string tag = "type=" + rule->ShortName;
    bool any = false;
    for (const auto& hit : alarms.Items) {
      if (hit != rule->Name) continue;
      out.push_back(sample::GaugeValue("sys.host.kernel.log", 1, {tag}));
      any = true;
    }
    if (!any) out.push_back(sample::GaugeValue("sys.host.kernel.log", 0, {tag}));
  }
  // Hits that matched no rule go too, so nothing is counted twice.
  alarms.Items.clear();
  return out;
}

}  // namespace agent::funcs
