// Holds a handle of a service open, as the Services console or a monitoring agent does,
// for the installer's upgrade test: while it is open, a service that is deleted stays
// marked for deletion and cannot be made again under its name.
//
// usage: hold-service NAME
// Opens NAME with SERVICE_QUERY_STATUS, prints "held" and keeps the handle until its
// standard input ends or a line arrives on it (at most 10 minutes); then closes it.
// Exit codes: 0 held and closed; 1 bad arguments or the service cannot be opened.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "system_windows.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hold-service NAME\n", stderr);
        return 1;
    }
    vesk::ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr) {
        std::fprintf(stderr, "hold-service: cannot open the service manager: error %lu\n", GetLastError());
        return 1;
    }
    vesk::ServiceHandle service(OpenServiceW(manager.handle, vesk::widen(argv[1]).c_str(), SERVICE_QUERY_STATUS));
    if (service.handle == nullptr) {
        std::fprintf(stderr, "hold-service: cannot open %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    std::fputs("held\n", stdout);
    std::fflush(stdout);

    // The end of standard input (or a line on it) ends the wait; a bounded wait either way.
    vesk::Handle released(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!released) {
        std::fprintf(stderr, "hold-service: cannot create an event: error %lu\n", GetLastError());
        return 1;
    }
    std::thread reader([event = released.handle] {
        std::string line;
        std::getline(std::cin, line);
        SetEvent(event);
    });
    reader.detach();
    WaitForSingleObject(released.handle, 10 * 60 * 1000);
    return 0;
}
