#include "platform/descriptor_limit.h"

namespace zevu {

// Sockets and handles count against no per-process soft limit here.
Status raiseDescriptorLimit() { return {}; }

}  // namespace zevu
