/*
 * Builds the path of the core's program in a service folder and words the complaint when nothing
 * stands there.
 */
#include "sets/files.h"

#include "core/core.h"
#include "veskctl/files.h"

namespace vesk::veskctl {

std::string coreProgramIn(std::string_view folder) { return sets::joinPath(folder, core::coreFileName); }

std::string missingCore(std::string_view folder) {
    // An empty folder means that it is not known, so nothing is reported.
    if (folder.empty()) return {};
    std::string program = coreProgramIn(folder);
    if (exists(program)) return {};
    return "the service folder " + std::string(folder) + " has no core (" + program + ")";
}

}  // namespace vesk::veskctl
