// Include in a source file of an executable that uses gRPC (a shared
// fixture header may bring it into several: the definition is weak, so
// they merge into one).
//
// gRPC, protobuf and abseil come from the distribution, not built with
// ThreadSanitizer: their own locking is invisible to it, so races it reports
// inside them are noise. Our side of every call is still checked.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_*\n"
         "race:libprotobuf.so\n"
         "race:libupb.so\n"
         "deadlock:libgrpc.so\n"
         "deadlock:libabsl_*\n";
}
#endif
