// Whether the process is short of memory at this moment, for a caller that met a failure and
// must tell our own want of memory (an allocation refused deep in a library, which reports it
// as some other error) from the failure's own answer.
#pragma once

namespace quorvane {

// True when the process cannot map 64 MiB more now (its address-space limit, or the system's
// overcommit policy, refuses it). Costs two system calls; touches no page and keeps nothing.
bool MemoryShort();

}  // namespace quorvane
