// dev-manager: a driver manager for local runs and end-to-end tests.
//
//   dev-manager --listen 127.0.0.1:9224 --config examples/instance.json
//
// Each time the driver has all seven streams open it is sent a schema
// request and, with --config, a start request carrying that file. Every
// event is printed to standard output as one JSON line ("open", "close",
// "answer", "health", "error"). Commands read from standard input, one per
// line, send more requests or change the manager's behaviour:
//
//   schema <id>
//   start <id> <file>
//   run|writeTag <id> <table> <device> <serialNo> <command...>
//   batchRun <id> <table> <device,device...> <serialNo> <command...>
//   debug <id> <data...>
//   httpProxy <id> <type> <headers|-> <data...>
//   close <stream>            (schema start run writeTag batchRun debug httpProxy)
//   health <serving|not-serving|unknown|service-unknown|fail>
//
// Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/json.h"
#include "grpc_tsan_suppressions.h"
#include "manager_server.h"

namespace dm = udpdrv::devmanager;
using udpdrv::json::Writer;

namespace {

std::mutex outMu;

void print(Writer& w) {
  std::lock_guard lock(outMu);
  std::cout << w.text() << std::endl;
}

void printError(const std::string& message) {
  Writer w;
  w.beginObject().field("event", "error").field("message", message).endObject();
  print(w);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<dm::HealthAnswer> parseHealth(const std::string& name) {
  dm::HealthAnswer a;
  if (name == "serving") {
    a.status = driver::SERVING;
  } else if (name == "not-serving") {
    a.status = driver::NOT_SERVING;
  } else if (name == "unknown") {
    a.status = driver::UNKNOWN;
  } else if (name == "service-unknown") {
    a.status = driver::SERVICE_UNKNOWN;
  } else if (name == "fail") {
    a.failWith = grpc::StatusCode::UNAVAILABLE;
  } else {
    return std::nullopt;
  }
  return a;
}

// Splits off `n` words; the rest of the line (may be empty) comes last.
std::vector<std::string> words(const std::string& line, size_t n) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (out.size() < n && in >> w) out.push_back(w);
  std::string rest;
  std::getline(in >> std::ws, rest);
  out.resize(n);  // missing words read as empty
  out.push_back(rest);
  return out;
}

udpdrv::Result<void> command(dm::ManagerServer& m, const std::string& line) {
  auto head = words(line, 1);
  const std::string& cmd = head[0];
  if (cmd.empty()) return {};
  if (cmd == "schema") {
    auto a = words(line, 2);
    return m.sendSchema(a[1]);
  }
  if (cmd == "start") {
    auto a = words(line, 3);
    auto config = readFile(a[2]);
    if (!config) return udpdrv::fail(udpdrv::errorf("cannot read {}", a[2]));
    return m.sendStart(a[1], *config);
  }
  if (cmd == "run" || cmd == "writeTag") {
    auto a = words(line, 5);
    driver::RunRequest r;
    r.set_request(a[1]);
    r.set_tableid(a[2]);
    r.set_id(a[3]);
    r.set_serialno(a[4]);
    r.set_command(a[5]);
    return m.sendRun(cmd == "run" ? dm::Stream::Run : dm::Stream::WriteTag, r);
  }
  if (cmd == "batchRun") {
    auto a = words(line, 5);
    driver::BatchRunRequest r;
    r.set_request(a[1]);
    r.set_tableid(a[2]);
    std::istringstream ids(a[3]);
    for (std::string id; std::getline(ids, id, ',');) r.add_id(id);
    r.set_serialno(a[4]);
    r.set_command(a[5]);
    return m.sendBatchRun(r);
  }
  if (cmd == "debug") {
    auto a = words(line, 2);
    driver::Debug r;
    r.set_request(a[1]);
    r.set_data(a[2]);
    return m.sendDebug(r);
  }
  if (cmd == "httpProxy") {
    auto a = words(line, 4);
    driver::HttpProxyRequest r;
    r.set_request(a[1]);
    r.set_type(a[2]);
    if (a[3] != "-") r.set_headers(a[3]);
    r.set_data(a[4]);
    return m.sendHttpProxy(r);
  }
  if (cmd == "close") {
    auto a = words(line, 2);
    auto s = dm::parseStream(a[1]);
    if (!s) return udpdrv::fail(udpdrv::errorf("unknown stream {}", a[1]));
    m.closeStream(*s);
    return {};
  }
  if (cmd == "health") {
    auto a = words(line, 2);
    auto h = parseHealth(a[1]);
    if (!h) return udpdrv::fail(udpdrv::errorf("unknown health status {}", a[1]));
    m.setHealth(*h);
    return {};
  }
  return udpdrv::fail(udpdrv::errorf("unknown command {}", cmd));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"A driver manager for local runs and tests"};
  std::string listen = "127.0.0.1:9224";
  std::string configPath;
  std::string health = "serving";
  cli.add_option("--listen", listen, "address to serve on (host:port)");
  cli.add_option("--config", configPath, "instance configuration sent with each start request");
  cli.add_option("--health", health,
                 "answer to health checks: serving, not-serving, unknown, service-unknown, fail");
  CLI11_PARSE(cli, argc, argv);

  std::optional<std::string> config;
  if (!configPath.empty()) {
    config = readFile(configPath);
    if (!config) {
      std::cerr << "dev-manager: cannot read " << configPath << "\n";
      return 2;
    }
  }
  auto healthAnswer = parseHealth(health);
  if (!healthAnswer) {
    std::cerr << "dev-manager: unknown --health " << health << "\n";
    return 2;
  }

  // Signals are taken by sigwait below, not by whichever thread gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dm::ManagerServer::Options options;
  options.address = listen;
  options.onOpen = [](const dm::StreamOpen& o) {
    Writer w;
    w.beginObject().field("event", "open").field("stream", dm::streamName(o.stream));
    w.field("headers", o.headers).endObject();
    print(w);
  };
  options.onClose = [](dm::Stream s) {
    Writer w;
    w.beginObject().field("event", "close").field("stream", dm::streamName(s)).endObject();
    print(w);
  };
  options.onAnswer = [](const dm::Answer& a) {
    Writer w;
    w.beginObject().field("event", "answer").field("stream", dm::streamName(a.stream));
    w.field("request", a.request).field("payload", a.payload).endObject();
    print(w);
  };
  options.onHealth = [](const driver::HealthCheckRequest& r, const dm::HealthAnswer& a) {
    Writer w;
    w.beginObject().field("event", "health").field("service", r.service());
    w.field("projectId", r.projectid()).field("driverId", r.driverid());
    w.field("status", a.failWith == grpc::StatusCode::OK ? driver::ServingStatus_Name(a.status)
                                                         : std::string("FAILED"));
    w.endObject();
    print(w);
  };
  auto server = dm::ManagerServer::start(options);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  dm::ManagerServer& m = **server;
  m.setHealth(*healthAnswer);
  std::cerr << "dev-manager: serving on port " << m.port() << "\n";

  std::atomic<bool> done{false};
  // Each time the driver has all its streams open: schema, then start.
  std::thread starter([&] {
    using namespace std::chrono_literals;
    int round = 0;
    while (!done) {
      if (!m.waitFor([](const dm::Stats& s) { return s.allOpen(); }, 200ms)) continue;
      ++round;
      if (auto r = m.sendSchema("schema-" + std::to_string(round)); !r)
        printError(r.error().message());
      if (config) {
        if (auto r = m.sendStart("start-" + std::to_string(round), *config); !r) {
          printError(r.error().message());
        }
      }
      while (!done && !m.waitFor([](const dm::Stats& s) { return !s.allOpen(); }, 200ms)) {
      }
    }
  });
  std::thread commands([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (auto r = command(m, line); !r) printError(r.error().message());
    }
  });
  commands.detach();  // blocked on standard input until the process ends

  int sig = 0;
  sigwait(&signals, &sig);
  done = true;
  starter.join();
  m.shutdown();
  // The command thread may still be reading standard input; end here
  // rather than destroy the server under it.
  std::cout.flush();
  std::_Exit(0);
}
