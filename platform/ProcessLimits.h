#pragma once
// Limits the system sets on this process.

namespace tavlo {

// Raises the soft limit on open descriptors to the hard limit (a desktop
// session often starts programs with 1024 while allowing far more), so that
// what clients of the published endpoints hold never comes near the number
// the cycle's own files need. Returns the soft limit now in force, or -1
// where it cannot be read or there is none; asking again costs nothing.
long RaiseOpenFileLimit();

// Descriptors this process holds now, or -1 where that cannot be told.
int OpenDescriptors();

}  // namespace tavlo
