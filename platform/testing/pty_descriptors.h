#pragma once
// The pseudo-terminals a test process holds, counted from its open descriptors.
namespace addons::testing {

// How many of this process's descriptors are pty masters ("/dev/ptmx") or slaves
// ("/dev/pts/N", also once a hang-up has removed the node). Counts descriptors, not ptys: a
// master and its slave, or a descriptor and its duplicate, count twice.
int pty_descriptors();

}  // namespace addons::testing
