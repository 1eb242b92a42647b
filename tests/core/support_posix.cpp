/*
 * Gives the tests their POSIX side: a loopback port found by binding to port 0, environment
 * variables set or removed for this process, and its running children as /proc lists them.
 * realCoreSystem asks nothing more of the system here.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.h"

namespace vesk::coretest {

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::string realCoreSystem() { return ""; }

void setEnvironment(const std::string& name, const std::string* value) {
    if (value != nullptr) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::vector<std::string> livingChildren() {
    std::vector<std::string> names;
    std::error_code error;
    // With no readable /proc, the error_code overload yields an empty range and so an empty list.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        std::ifstream file(entry.path() / "stat");
        std::stringstream text;
        text << file.rdbuf();
        std::string stat = text.str();
        std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        // In "42 (a) b) S 7 ..." the last closing parenthesis ends the name "a) b"; the state S is
        // two places after it and the parent 7 four.
        char state = stat[close + 2];
        long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (parent == ::getpid() && state != 'Z' && state != 'X')
            names.push_back(stat.substr(open + 1, close - open - 1));
    }
    return names;
}

}  // namespace vesk::coretest
