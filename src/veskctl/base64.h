#pragma once
// Base64 in the standard alphabet with "=" padding, as the service's "data" field
// takes it.
#include <string>
#include <string_view>

namespace vesk::veskctl {

std::string base64(std::string_view bytes);

}  // namespace vesk::veskctl
