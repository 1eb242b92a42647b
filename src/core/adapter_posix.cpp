// Network interfaces by name, on POSIX.
#include <net/if.h>

#include <string>

#include "core/adapter.h"

namespace vesk::core {

std::vector<std::string> adapterNames() {
    std::vector<std::string> names;
    struct if_nameindex* all = ::if_nameindex();
    if (all == nullptr) return names;
    for (struct if_nameindex* i = all; i->if_index != 0 && i->if_name != nullptr; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(all);
    return names;
}

bool adapterPresent(std::string_view name) {
    std::string text(name);
    return ::if_nametoindex(text.c_str()) != 0;
}

}  // namespace vesk::core
