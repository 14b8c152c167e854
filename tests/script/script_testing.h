// Helpers shared by the script library's tests.
#pragma once

#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "script/library.h"
#include "script/runtime.h"

namespace udpdrv::script::testing {

inline std::unique_ptr<Runtime> newVm() {
  auto rt = GetVm();
  if (!rt) {
    ADD_FAILURE() << "GetVm: " << rt.error().text();
    return nullptr;
  }
  return std::move(*rt);
}

// Runs `source` and exports its completion value.
inline ScriptResult<Value> evalValue(Runtime& rt, std::string_view source) {
  auto r = rt.eval(source);
  if (!r) return std::unexpected(r.error());
  return rt.exportValue(r->get());
}

inline Value list(std::initializer_list<Value> items) { return Value(ValueList(items)); }

}  // namespace udpdrv::script::testing
