#include "platform/termination.h"

namespace zevu {

Status endChildrenOnTermination() { return {}; }

}  // namespace zevu
