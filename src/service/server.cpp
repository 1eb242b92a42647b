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
    auto* core = vesk::core::newCore(corePath).release();
    auto* store = new sets::ruleSetStore{
        sets::joinPath(sets::joinPath(home, rulesFolder), setsFolder), sets::singBoxParses(corePath), {}};
    // An upload cut short by the last stop left its temporary file; its set is as the
    // last complete upload left it.
    store->RemoveUnfinished();
    auto* s = new server{home, console, *core, *store};
    return console ? runDebug(*s) : runServiceMode(*s);
}

}  // namespace vesk::service
