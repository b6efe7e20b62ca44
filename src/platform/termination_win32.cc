/*
 * Does nothing: no stop handler is installed and terminationStarted stays false.
 */
#include "platform/termination.h"

namespace zevu {

Status endChildrenOnTermination() { return {}; }

bool terminationStarted() { return false; }

}  // namespace zevu
