// Host readings that come from commands (ss, top, ps) or small host files, and the runner the
// collectors share. Commands run without a shell; the counting and cutting that shell pipelines
// used to do happens here, on the captured text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/proc.h"
#include "common/status.h"

namespace agent::host {

struct CmdOut {
  std::string out;
  common::Status err;
};

// Runs a command line through "sh -c" with a 3-second limit and returns its standard output.
// Timeout: error "[sys][getCmdOutBytes] exec cmd timeout, killed."; wait error: "[sys][getCmdOutBytes]
// exec cmd failed, error.".
CmdOut getCmdOutBytes(const std::string& cmdline);
// The same for an argument vector, without a shell.
CmdOut getCmdOutBytes(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(3));

// ---- sockets ----

// State name to socket count, always with "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double>;
// Counts the states of `ss -tan` output (the header line is passed over).
SocketSummary ParseSocketStates(const std::string& ssOutput);
// Runs "ss -tan" (3 s) and counts the states. Error when the command failed or was killed at its
// limit (its partial output would give counts too low).
common::Status SocketStatSummary(SocketSummary& out);

// Lines of `ss -tlnua` output whose next-to-last word ends in ":<port>" (the header never does).
int CountPortLines(const std::string& ssOutput, uint32_t port);

// ---- top ----

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  double File = 0;
};

// A row as top printed it, before any conversion.
struct TopRowText {
  std::string pid, user, cpu, mem, command;
};
// The first five process rows of `top -bn1` output among its first `maxLines` lines: rows after
// the header (the first line with the words PID and USER) with at least as many words as it, the
// sampling top itself passed over. Columns are taken by the header's names PID, USER, %CPU, %MEM
// and COMMAND (the last); a header without them gives no rows and, in `unreadable`, what it lacks.
std::vector<TopRowText> ParseTopRows(const std::string& topOutput, size_t maxLines = 20,
                                     std::string* unreadable = nullptr);
// Runs "top -bn1" (5 s) and builds the rows; the descriptor count is read from `proc`.
common::Status Top(std::vector<TopUsage>& rows, const ProcFs& proc = ProcFs());
// A name that top cut short ends in "+": the Name line of the process's status file completes it.
std::string postProcessName(uint32_t pid, const std::string& name, const ProcFs& proc = ProcFs());

// ---- limit files ----

struct WordsResult {
  std::vector<std::string> words;
  common::Status err;
  bool limitUnable = false;  // err is LimitUnable()
};
// Mode 0: words of the first line. Mode 1: words of the active "* hard nofile N" line of a
// limits.conf, or LimitUnable. Other modes: "bad mode".
WordsResult getSysOpenFileStat(const std::string& path, int mode);
// "/etc/security/limits.conf is commented, limit unable"
const common::Status& LimitUnable();

// ---- tasks ----

struct ProcessThreadCount {
  int64_t Count = 0;
  double UsedPercent = 0;
};
// Distinct task ids of all processes against the kernel's pid limit. A process that ends while
// being counted is passed over; only an unreadable pid limit or process list fails the count.
common::Status ProcessPercentThread(ProcessThreadCount& out, const ProcFs& proc = ProcFs());

// ---- files ----

// Apparent size in bytes of a directory tree (directories, files and links themselves, hard links
// once), like "du -b".
std::optional<uint64_t> DirApparentSize(const std::string& path, std::string* err = nullptr);

// Processes other than this one whose command line (arguments joined by blanks; the name for
// processes without one) contains `pattern`.
std::vector<pid_t> FindProcessesByCmdline(const std::string& pattern, const ProcFs& proc = ProcFs());

}  // namespace agent::host
