// The schema document: the settings this driver expects at instance, table
// and device level and the data-point attributes it uses, which the driver
// manager asks for to build the platform's configuration forms.
#pragma once

#include <string>
#include <string_view>

namespace udpdrv {

// The document text: a script object literal in parentheses, "({ ... })",
// with the default parse script embedded as a JSON string. Built once, on
// first use from any thread, and never changed afterwards.
const std::string& schemaDocument();

// The parse script a new instance starts with, as embedded in the document.
std::string_view defaultParseScript();

}  // namespace udpdrv
