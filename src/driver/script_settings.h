// The process's "script.*" settings besides the handler's time limit: what
// bounds one datagram's script run and what it may reach.
//
//   script.memoryLimit          heap of each parse-script runtime, the
//                               libraries included: bytes, or a text such as
//                               "64MiB"/"512KiB"; default 64MiB; 0 = none
//   script.replyLimit.datagrams replies one datagram may cause (default 16;
//                               0 = no bound)
//   script.replyLimit.bytes     their bytes together (default 64KiB; 0 = no
//                               bound)
//   script.moduleRoot           the folder require() may load module files
//                               from (default: the working directory)
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "script/parse_vm.h"

namespace udpdrv {

class Settings;

struct ScriptLimits {
  uint64_t memoryLimit = 64ull << 20;
  script::ScriptVM::ReplyLimit replyLimit;
  std::filesystem::path moduleRoot;
};

// Reads the settings above; a value of the wrong type or form is an error
// naming the key ("配置解析错误: 'script.memoryLimit' ...").
Result<ScriptLimits> scriptLimitsSetting(const Settings& settings);

}  // namespace udpdrv
