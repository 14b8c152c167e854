// What /proc tells about a process and a UDP socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace udpdrv::bench {

struct ProcSample {
  double cpuSeconds = 0;  // utime + stime of the whole process
  int64_t rssKb = 0;      // VmRSS
  int64_t hwmKb = 0;      // VmHWM: the peak RSS since the start
};

std::optional<ProcSample> sampleProcess(pid_t pid);

// CPU seconds the whole machine spent busy (all cores, /proc/stat).
std::optional<double> machineBusySeconds();

// CPU seconds of each thread (by thread id), with its name.
struct ThreadCpu {
  std::string name;
  double cpuSeconds = 0;
};
std::map<pid_t, ThreadCpu> sampleThreads(pid_t pid);

// The UDP socket bound to `port` (IPv4 or IPv6 table): bytes waiting in it
// and datagrams it dropped because it was full.
struct SocketSample {
  int64_t queuedBytes = 0;
  int64_t drops = 0;
};
std::optional<SocketSample> sampleUdpSocket(int port);

}  // namespace udpdrv::bench
