// The two kinds of lock the programs use.
//
// `SysRecursiveLock` is for the locks the design re-enters on one thread (the script lock, the
// module lock, the log locks); `SysLock` where a lock provably is not re-entered. Both are
// standard mutexes: take them with std::lock_guard / std::unique_lock / std::scoped_lock so that
// every path releases them. Neither is fair; the engine's hand-over mutex is `c_mutex`.
#pragma once

#include <mutex>

using SysLock = std::mutex;
using SysRecursiveLock = std::recursive_mutex;
