#include "mq/mosquitto_wake_pair.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UDPDRV_KEEP_WAKE_PAIR 1
#endif

namespace udpdrv::mq {
namespace {
thread_local bool tRefuseSocketPair = false;
}  // namespace

WithoutWakePair::WithoutWakePair() { tRefuseSocketPair = true; }
WithoutWakePair::~WithoutWakePair() { tRefuseSocketPair = false; }

#ifdef UDPDRV_KEEP_WAKE_PAIR
bool WithoutWakePair::supported() { return false; }
#else
bool WithoutWakePair::supported() { return true; }
#endif

}  // namespace udpdrv::mq

#ifndef UDPDRV_KEEP_WAKE_PAIR
// Defined in the executable, this comes before the C library's for every
// shared library too (libmosquitto included). Outside a scope it is the
// plain system call, as the C library's is.
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) {
  if (udpdrv::mq::tRefuseSocketPair) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, sv));
}
#endif
