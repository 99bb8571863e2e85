// What the Windows layer's forced ends have in common. Windows has no signals: a process ended from outside
// just exits with the code its killer chose. Every kill of ours (a cancelled child, KillByImageName) uses
// this one, so Reap can tell "killed" from a program's own exit.
#pragma once

namespace tarnwell::platform {

// "KILL" in ASCII: far from the small codes programs exit with and from the NTSTATUS codes of a crash.
inline constexpr unsigned long kKilledExitCode = 0x4B494C4C;
// Reported as the signal that ended a killed child, the same number as on Linux, so code that counts
// 128 + signal (as shells do) sees the same figure on both systems.
inline constexpr int kKilledSignal = 9;

}  // namespace tarnwell::platform
