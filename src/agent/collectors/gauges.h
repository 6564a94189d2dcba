// The process-wide Prometheus gauge set that collectors update and /api/metrics exposes.
#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>

namespace agent::collectors {

using GaugeFamily = prometheus::Family<prometheus::Gauge>;

// The registry; the families below are registered on first use of any of them, in the fixed order.
prometheus::Registry& GaugeRegistry();
// Registers the start-up families (idempotent).
void RegisterGauges();

GaugeFamily& ProCpuUsage();
GaugeFamily& ProCpuIowait();
GaugeFamily& ProCpuIrq();
GaugeFamily& ProCpuSoftIrq();
GaugeFamily& ProcCpuIdle();
GaugeFamily& ProcCpuUser();
GaugeFamily& ProcCpuNice();
GaugeFamily& ProcCpuSystem();
GaugeFamily& ProcCpuSteal();
GaugeFamily& ProcCpuGuest();
GaugeFamily& ProIoReadRequests();
GaugeFamily& ProIoWriteRequests();
GaugeFamily& ProIoUtil();
GaugeFamily& ProDfFree();
GaugeFamily& ProDfUsed();
GaugeFamily& ProDfFreePercent();
GaugeFamily& ProDfUsedPercent();
GaugeFamily& ProInodesFree();
GaugeFamily& ProInodesUsed();
GaugeFamily& ProInodesFreePercent();
GaugeFamily& ProInodesUsedPercent();
GaugeFamily& ProIoReadBytes();
GaugeFamily& ProIoWriteBytes();
GaugeFamily& ProNetInBytes();
GaugeFamily& ProNetOutBytes();
GaugeFamily& ProNetInPercent();
GaugeFamily& ProNetOutPercent();
GaugeFamily& ProLoadAvg1Min();
GaugeFamily& ProLoadAvg5Min();
GaugeFamily& ProLoadAvg15Min();
GaugeFamily& ProPluginCurrentLatency();
GaugeFamily& ProPluginMaxLatency();
GaugeFamily& ProPluginFailNum();
GaugeFamily& TransferConnCreateNums();
GaugeFamily& HbsConnCreateNums();

// The memory families join the registry lazily, on the first successful memory pass.
void RegisterMemGauges();
bool MemGaugesRegistered();
GaugeFamily& ProMemUsed();
GaugeFamily& ProMemFree();
GaugeFamily& ProMemUsedPercent();
GaugeFamily& ProMemFreePercent();

// Sets the series of `family` with the given label values (label names as registered).
void SetGauge(GaugeFamily& family, const prometheus::Labels& labels, double value);

// Text exposition of the registry, families sorted by name.
std::string GaugeExposition();

}  // namespace agent::collectors
