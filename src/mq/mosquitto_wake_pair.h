// Creating libmosquitto clients without their wake-up socket pair.
//
// libmosquitto writes one byte to an internal socket pair with every packet
// it queues, so that a loop thread asleep in mosquitto_loop()'s select()
// wakes up. We never run that loop: the link's network thread polls an
// eventfd of its own, and publishes are written by the publishing thread.
// Nobody reads the pair, so once its buffer is full every publish pays a
// write(2) that fails with EAGAIN: one system call in three on the path of a
// datagram, and system calls are most of that path's cost.
//
// A client made inside a WithoutWakePair scope has no pair: the library's
// socketpair(2) fails on this thread for the scope's duration, which
// libmosquitto takes as "no pair" (it then writes nothing). Calls from other
// threads, and calls outside the scope, go to the system as usual.
//
// Sanitizer builds keep the pair (their runtimes intercept socketpair
// themselves); the client behaves the same either way.
//
// Threading: the scope is per thread and must not outlive the call it wraps.
#pragma once

namespace udpdrv::mq {

class WithoutWakePair {
 public:
  WithoutWakePair();
  ~WithoutWakePair();
  WithoutWakePair(const WithoutWakePair&) = delete;
  WithoutWakePair& operator=(const WithoutWakePair&) = delete;

  // False in builds that keep the pair (see above).
  static bool supported();
};

}  // namespace udpdrv::mq
