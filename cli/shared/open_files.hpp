// A tunnel carries thousands of connections, two descriptors each; the
// default soft limit (256 on macOS) would cut it off early.
#pragma once

namespace tunnel {

// Raises the soft open-files limit to the hard limit (on macOS also capped
// by the kernel's per-process maximum). Failures leave the limit as it is.
void raiseOpenFilesLimit();

}  // namespace tunnel
