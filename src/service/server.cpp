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
    // Service mode runs the children, which parse what clients send, as accounts of
    // their own rather than as the service's root, the check apart from the core
    // (POSIX; a service that is not root runs them as its own user).
    auto* core = vesk::core::newCore(corePath).release();
    core->runAs = console ? std::string() : std::string(coreAccount);
    auto* store = new sets::ruleSetStore;
    store->folder = sets::joinPath(sets::joinPath(home, rulesFolder), setsFolder);
    store->parse = sets::singBoxParses(corePath, console ? "" : std::string(checkAccount));
    auto* s = new server{home, console, *core, *store};
    return console ? runDebug(*s) : runServiceMode(*s);
}

}  // namespace vesk::service
