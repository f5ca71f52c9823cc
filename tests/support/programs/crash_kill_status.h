#pragma once

// The exit status with which the Windows test build of the program ends
// itself at a crash point (TerminateProcess), distinct from the program's own
// 0 and 2, so a test can tell a kill from a failure.
namespace beta::test {

inline constexpr int kCrashKillStatus = 99;

}  // namespace beta::test
