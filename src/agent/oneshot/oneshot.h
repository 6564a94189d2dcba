// The one-shot commands for operators and plugin authors: `agent -once` takes one reading of every
// collector group, `agent -plugin FILE` runs one plugin script. Both print samples as spool lines on
// standard output and their errors on standard error, start nothing (no ZooKeeper, no listener, no
// cgroup), send nothing and write no file: log lines are dropped.
#pragma once

#include <cstdint>
#include <string>

namespace agent::oneshot {

// Loads the configuration file as the start does (the same refusals; its WARN lines go to standard
// error), reads every collector group once (collection::CollectOnce) and prints the samples sorted
// by metric and tags, one spool line each. A failed collector prints one line on standard error:
// "[once] group G, collector C: ERROR". Returns 0, or 1 when the file does not load or a collector
// failed.
int RunOnce(const std::string& cfgPath);

// Runs the executable `file` once through the plugin runner (plugins::RunScript: its output cap, its
// process group killed afterwards) with a limit of `timeoutSeconds`, and decodes its output as the
// runner does: as text samples when the first sample's Value is a text, else as numeric ones.
// Prints the decoded samples in the script's order, or the error with the offending line of the
// output. The file is run as the operator named it: never looked up in PATH, and refused when it is
// a symbolic link (its target would be chosen by whoever made the link) or not a regular file.
// Returns 0, or 1 when the script could not run, failed, overran its limit or its output does not
// decode.
int RunPlugin(const std::string& file, int64_t timeoutSeconds);

}  // namespace agent::oneshot
