// runService: the records of the service, made once from the service folder.
#include <memory>

#include "service/server.h"
#include "sets/files.h"
#include "sets/parses.h"

namespace vesk::service {

Error runService(bool console) {
    std::string home;
    if (Error e = programFolder(home)) return e;
    std::string corePath = sets::joinPath(home, vesk::core::coreFileName);
    // The records live as long as the process: tasks that are still blocked when it
    // ends (the endpoint, sessions) refer to them to the last.
    // Service mode runs the children, which parse what clients send, as an account of
    // their own rather than as the service's root (POSIX; a service that is not root
    // runs them as its own user).
    std::string runAs = console ? std::string() : std::string(coreAccount);
    auto* core = vesk::core::newCore(corePath).release();
    core->runAs = runAs;
    auto* store = new sets::ruleSetStore{sets::joinPath(sets::joinPath(home, rulesFolder), setsFolder),
                                         sets::singBoxParses(corePath, runAs),
                                         {}};
    auto* s = new server{home, console, *core, *store};
    return console ? runDebug(*s) : runServiceMode(*s);
}

}  // namespace vesk::service
