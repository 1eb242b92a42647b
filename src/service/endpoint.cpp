#include "service/endpoint.h"

namespace vesk::service {

liveSessions& live() {
    static liveSessions sessions;
    return sessions;
}

sessionTicket admitSession(liveSessions& sessions, std::string user, bool administrator) {
    sessionTicket ticket;
    std::lock_guard lock(sessions.mutex);
    auto mine = sessions.users.find(user);
    long ofUser = mine == sessions.users.end() ? 0 : mine->second;
    const bool room = sessions.count < sessions.cap + sessions.reserved &&
                      (administrator || sessions.count - sessions.administrators < sessions.cap);
    if (!room || ofUser >= sessions.capPerUser) return ticket;
    ++sessions.count;
    if (administrator) ++sessions.administrators;
    ++sessions.users[user];
    ticket.sessions = &sessions;
    ticket.user = std::move(user);
    ticket.administrator = administrator;
    return ticket;
}

sessionTicket::~sessionTicket() {
    if (sessions == nullptr) return;
    {
        std::lock_guard lock(sessions->mutex);
        --sessions->count;
        if (administrator) --sessions->administrators;
        auto mine = sessions->users.find(user);
        if (mine != sessions->users.end() && --mine->second <= 0) sessions->users.erase(mine);
    }
    sessions->ended.notify_all();
}

void waitForSessionEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(live().mutex);
    // The count on entry is the mark: with 64 live, the wait ends at 63.
    long now = live().count;
    live().ended.wait_for(lock, limit, [now] { return live().count < now; });
}

}  // namespace vesk::service
