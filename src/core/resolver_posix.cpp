// There is no system-wide resolver cache to flush here.
#include "core/core.h"

namespace vesk::core {

void flushResolver() {}

}  // namespace vesk::core
