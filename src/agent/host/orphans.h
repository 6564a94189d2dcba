// What commands leave behind. The agent is a child subreaper: a process whose parent ended while it
// ran (a script's child that called setsid, a double fork) becomes the agent's child instead of
// init's. Every child the agent did not start itself, and whose group is not that of a command
// still running, is such a leftover: it is killed, with what it started in turn, and reaped.
#pragma once

#include <sys/types.h>

#include <shared_mutex>

namespace agent::host {

// Makes this process a child subreaper (once); leftovers are swept only in a process that did.
void BecomeSubreaper();

// Kills and reaps the leftovers, until none is left (each one's children come to this process in
// turn); the number killed. Nothing when this process is no subreaper.
int KillOrphans();

// Held while a command is started, so that a sweep never takes a child being started for a
// leftover.
std::shared_lock<std::shared_mutex> StartingCommand();
// A started command, until it is reaped.
void CommandStarted(pid_t pid);
void CommandReaped(pid_t pid);

}  // namespace agent::host
