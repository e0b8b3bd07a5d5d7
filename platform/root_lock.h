// One gateway per device root: the root is held, by a lock in it, for the gateway's whole life.
#pragma once
#include <sys/types.h>

#include <string>

namespace plat {

// Another process holds the device root.
constexpr int kRootHeld = 1;

// The lock file under the device root (a record lock on the whole file marks the holder).
std::string device_root_lock_path();

// Takes the device root for this process until it ends, however it ends: the kernel drops the
// lock with the process, so none is left behind. Taken again for the same root, nothing changes.
// A root that is not there yet is made, the owner's alone (0700).
// 0 when held; kRootHeld when another process holds it (*holder: its pid as this process sees it,
// 0 when that process is out of sight, in a PID namespace of its own); -1 when the lock file
// cannot be made or locked (errno set).
int device_root_hold(pid_t* holder);

}  // namespace plat
