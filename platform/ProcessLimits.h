#pragma once
// Limits the system sets on this process.

namespace tavlo {

// Raises the soft limit on open descriptors to the hard limit (a desktop
// session often starts programs with 1024 while allowing far more), so that
// what clients of the published endpoints hold never comes near the number
// the cycle's own files need. Returns the soft limit now in force, or -1
// where it cannot be read; asking again costs nothing.
long RaiseOpenFileLimit();

}  // namespace tavlo
