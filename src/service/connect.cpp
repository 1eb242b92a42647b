// The connect operation: the settings the service adds, the plan, the start.
#include "json/write.h"
#include "planner/plan.h"
#include "service/server.h"
#include "sets/digest.h"
#include "sets/files.h"

namespace vesk::service {

// The control secret: 16 random bytes as 32 lower-case hexadecimal digits.
inline constexpr std::size_t secretBytes = 16;

json::Value connect(server& s, std::uint64_t id, const ControlRequest& request, json::Arena& arena) {
    // A copy, because the request is const and several members are replaced below before the plan
    // is built.
    planner::PlanSettings settings = request.Settings;
    settings.Routes = s.sets.Usable(request.Settings.Routes);

    std::int64_t port = 0;
    if (Error e = freePort(port)) return failure(arena, e.text);
    unsigned char random[secretBytes];
    if (Error e = randomBytes(random, sizeof random)) return failure(arena, e.text);
    std::string secret = sets::lowerHex(random);

    // These assignments overwrite whatever the request carried: the folder, port and secret are
    // the service's own, Tun is always on and Mixed always 0.
    settings.Rules = sets::configPath(sets::joinPath(s.home, rulesFolder));
    settings.Port = port;
    settings.Secret = secret;
    settings.Tun = true;
    settings.Mixed = 0;

    // Declared outside the block so that the text outlives the arena, which is released before the
    // core starts.
    std::string config;
    {
        json::Arena planArena;
        json::Value document;
        if (planner::Build(planArena, request.Source, settings, document))
            return failure(arena, planner::configInvalid);
        config = json::text(document, json::Html::escape);
    }
    // The core gets the same port and secret that went into the config above.
    if (Error e = s.core.start(id, std::move(config), port, std::move(secret))) return failure(arena, e.text);
    return success(arena);
}

}  // namespace vesk::service
