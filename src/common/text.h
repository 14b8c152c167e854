// Text helpers shared by the configuration model and the script host.
#pragma once

#include <string_view>

namespace udpdrv {

// Strips white space from both ends, Unicode white space included (U+00A0,
// U+3000 and the like come in from forms typed with CJK input methods).
// Invalid UTF-8 is not white space.
std::string_view trimSpace(std::string_view s);

}  // namespace udpdrv
