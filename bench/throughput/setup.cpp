/*
 * Brings up the processes of a throughput bench and hands each program back as an object whose
 * destructor ends it. Services::start comes first; startDriver, startBare and startNode then put
 * its ports, and for the driver its etcd endpoint and secret, into a configuration file or
 * arguments. Those three return only once the program's output shows it ready, while
 * startBareRabbit returns right after the spawn and its figures come later through finish(). The
 * ids s0, s1 and the names sensor-0, sensor-1 link the platform records, the instance document and
 * the bridge's map, so the loops that build them must change together. Failures come back as
 * Result errors.
 */
#include "setup.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "common/json.h"
#include "frame.h"
#include "platform/registry.h"

namespace udpdrv::bench {
namespace {

using namespace std::chrono_literals;
namespace dm = devmanager;
namespace dp = devplatform;

// A file that cannot be opened gives an empty string, not an error. childAlive counts on that,
// because the stat file of a process is gone once the process has been reaped.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tail(const std::string& text, size_t lines = 30) {
  size_t at = text.size();
  // Walks back one newline at a time, once more than `lines`, since the first newline met is
  // normally the one that ends the text. With a, b and c each on a line of its own (6 characters)
  // and lines = 1, it finds index 5, then index 3, and the result starts at 4, the line c. A text
  // that runs out of newlines first is returned whole.
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

// A child process of ours, ended with SIGTERM (SIGKILL after a grace).
class ChildTarget : public Target {
 public:
  ChildTarget(testing::Child child, int port) : child_(std::move(child)), port_(port) {}
  ~ChildTarget() override {
    // The check matters because kill() gives pids of 0 and below another meaning: 0 signals our
    // whole process group and -1 every process we may signal.
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      child_.wait(std::chrono::seconds(15));
    }
  }
  pid_t pid() const override { return child_.pid; }
  int udpPort() const override { return port_; }
  std::string logTail() const override {
    return tail(child_.stdoutText()) + tail(child_.stderrText(), 10);
  }
  const testing::Child& child() const { return child_; }

 private:
  testing::Child child_;
  int port_;
};

class DriverTarget : public ChildTarget {
 public:
  DriverTarget(testing::Child child, int port, std::unique_ptr<dm::ManagerServer> manager)
      : ChildTarget(std::move(child), port), manager_(std::move(manager)) {}
  dm::ManagerServer& manager() { return *manager_; }

 private:
  // Outlives the child: the driver keeps its streams open until it ends.
  std::unique_ptr<dm::ManagerServer> manager_;
};

// Running, and not a zombie waiting to be reaped.
bool childAlive(pid_t pid) {
  if (pid <= 0) return false;
  // A child that has exited stays in /proc as a zombie until we wait for it, so the mere existence
  // of its pid would not show that it has ended. The state letter does.
  const std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  // The line reads pid, program name in parentheses, state. The name may itself hold spaces or
  // parentheses, so the last closing one is the only sure mark; the state letter stands two
  // characters after it.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

// Walks the path one key at a time and creates the nodes that are missing. Setting mq.type to mqtt
// and later to rabbit finds the same node twice, so the key keeps its first place in the output
// and only its value changes. Keys are split at each dot, so a key cannot contain one.
void YamlTree::set(const std::string& path, const std::string& value) {
  Node* n = &root_;
  size_t from = 0;
  for (;;) {
    const size_t dot = path.find('.', from);
    const std::string key = path.substr(from, dot == std::string::npos ? dot : dot - from);
    auto it = std::find_if(n->children.begin(), n->children.end(),
                           [&](const auto& c) { return c.first == key; });
    if (it == n->children.end()) {
      n->children.emplace_back(key, Node{});
      it = std::prev(n->children.end());
    }
    // The pointer stays valid although vectors grow on the way down: from here on only the
    // children of this node, or of deeper ones, are appended to, never the vector that holds the
    // node itself.
    n = &it->second;
    if (dot == std::string::npos) break;
    n->scalar.clear();  // a section now, whatever it was
    from = dot + 1;
  }
  // The reverse of the step above: a path that was a section becomes a plain value and loses what
  // was below it. A node thus never has both children and a scalar, and emit can choose by the
  // children alone.
  n->children.clear();
  n->scalar = value;
}

void YamlTree::emit(const Node& n, int indent, std::string& out) {
  for (const auto& [key, child] : n.children) {
    out += std::string(static_cast<size_t>(indent), ' ') + key + ":";
    // A node without children is a leaf and its scalar goes out unquoted and unescaped, so whoever
    // calls set() must include the quotes a value needs.
    if (child.children.empty()) {
      out += " " + child.scalar + "\n";
    } else {
      out += "\n";
      emit(child, indent + 2, out);
    }
  }
}

std::string YamlTree::text() const {
  std::string out;
  emit(root_, 0, out);
  return out;
}

json::Json tagsJson(const FrameLayout& layout) {
  json::Json tags = json::Json::array();
  for (const FieldSpec& f : layout.fields) {
    json::Json tag = {{"id", f.id}, {"name", f.name}};
    // Describes the scaling as two ranges whose ratio is the divisor: with divisor 10, raw 0 to
    // 1000 stands for values 0 to 100. A divisor of 1 needs no scaling and leaves the ranges out.
    if (f.divisor != 1) {
      tag["tagValue"] = {
          {"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 100 * f.divisor}};
    }
    // A negative `fixed` means the field has none, and the key is left out; 0 is a real setting
    // and is written.
    if (f.fixed >= 0) tag["fixed"] = f.fixed;
    tags.push_back(std::move(tag));
  }
  return tags;
}

// Each device pairs a record id (s3) with the customID (sensor-3). The ids must be those of the
// records Services::start gives the platform server, and the table and project names those passed
// to the programs.
std::string instanceJson(const std::string& script, const FrameLayout& layout) {
  json::Json devices = json::Json::array();
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back({{"id", fmt::format("s{}", i)},
                       {"device", {{"settings", {{"customID", fmt::format("sensor-{}", i)}}}}}});
  }
  json::Json instance = {
      {"id", "bench-udp"},
      {"name", "bench"},
      {"driverType", "udp-server"},
      {"device",
       {{"settings",
         {{"allowMultiTables", false}, {"writeTimeout", 1000}, {"parseHandler", script}}}}},
      {"tables",
       json::Json::array(
           {{{"id", kTable},
             {"project", kProject},
             {"device", {{"tags", tagsJson(layout)}, {"settings", {{"fields", "name, location"}}}}},
             {"devices", devices}}})}};
  return instance.dump(2);
}

Result<std::unique_ptr<Services>> Services::start(const std::filesystem::path& dir) {
  // The constructor is private, which rules out std::make_unique. Each service is moved into this
  // object as soon as it runs, so an early return below also ends those already started.
  std::unique_ptr<Services> s(new Services());
  std::random_device rd;
  // Sixteen random hex digits, new for each bench. The platform server gets them as its sk and
  // startDriver passes the same string to the driver, so both sides must read it from here.
  s->secret_ = fmt::format("bench-{:08x}{:08x}", rd(), rd());

  auto mosquitto = testing::findBinary("mosquitto", {"/usr/sbin/mosquitto"});
  if (!mosquitto) return fail(Error("mosquitto is not installed (scripts/setup installs it)"));
  auto etcdBin = testing::EtcdServer::binary();
  if (!etcdBin) return fail(Error("etcd is not installed (scripts/setup installs it)"));

  // Our own configuration rather than the tests' broker: no per-message
  // debug log, and no cap on the QoS 0 queue of a subscriber that falls
  // behind (mosquitto 2.0 drops beyond 1000 queued messages otherwise).
  const auto mdir = dir / "mosquitto";
  std::filesystem::create_directories(mdir);
  const int mqttPort = testing::freeTcpPort();
  {
    // The inner scope closes the file, and so flushes it, before mosquitto is started and reads
    // it.
    std::ofstream conf(mdir / "mosquitto.conf");
    conf << fmt::format(
        "listener {} 127.0.0.1\n"
        "allow_anonymous true\n"
        "persistence false\n"
        "max_queued_messages 0\n"
        "log_dest file {}\n"
        "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        "connection_messages true\n",
        mqttPort, (mdir / "broker.log").string());
    // As root it would switch to its own user, who cannot read our dir.
    if (::geteuid() == 0) conf << "user root\n";
  }
  testing::ServiceProcess::Options mo;
  mo.binary = *mosquitto;
  mo.args = {"-c", (mdir / "mosquitto.conf").string()};
  mo.workDir = mdir;
  mo.port = mqttPort;
  auto broker = testing::ServiceProcess::start(mo);
  if (!broker) return fail(wrapf(broker.error(), "mosquitto: {}", broker.error()));
  s->mosquitto_ = std::move(*broker);

  auto etcd = testing::EtcdServer::start(*etcdBin);
  if (!etcd) return fail(wrapf(etcd.error(), "etcd: {}", etcd.error()));
  s->etcd_ = std::move(*etcd);
  auto client = s->etcd_->client();
  if (!client) return fail(client.error());
  // The central configuration document, as the demo seeds it.
  if (auto r = (*client)->Put(Context().withTimeout(10s), "/velkor/config/pro.json",
                              R"({"mq": {"timeout": "10s"}})");
      !r) {
    return fail(wrapf(r.error(), "etcd put: {}", r.error()));
  }

  dp::PlatformServer::Options po;
  // One record per device, with the ids instanceJson uses. `name` and `location` are the two
  // columns its `fields` setting names; the location repeats over hall 0 to hall 3.
  for (int i = 0; i < kDevices; ++i) {
    po.tables[kTable].push_back(json::Json{{"id", fmt::format("s{}", i)},
                                           {"name", fmt::format("Sensor {}", i)},
                                           {"location", fmt::format("hall {}", i % 4)}});
  }
  po.ak = kProject;
  po.sk = s->secret_;
  auto platform = dp::PlatformServer::start(po);
  if (!platform) return fail(wrapf(platform.error(), "dev-platform: {}", platform.error()));
  s->platform_ = std::move(*platform);
  platform::Registry registry(*client);
  // Both service names are registered as instances of the one platform server. This has to follow
  // its start, since the entries are made from the running server, and come before a driver is
  // started with this etcd endpoint.
  for (const char* service : {"core", "spm"}) {
    if (auto r = registry.Register(Context().withTimeout(10s),
                                   s->platform_->instance(service, "bench", {}));
        !r) {
      return fail(wrapf(r.error(), "register {}: {}", service, r.error()));
    }
  }
  return s;
}

// The manager has to run before the configuration is written, because its port goes into it. After
// the spawn the steps are: streams open, start request sent, answer with code 200, listening
// message in the output. The three waits are limited to 30 s each, and a failure in any of these
// steps carries the end of the driver's output.
Result<std::unique_ptr<Target>> startDriver(const Services& services, const DriverOptions& o) {
  dm::ManagerServer::Options mo;
  auto manager = dm::ManagerServer::start(mo);
  if (!manager) return fail(wrapf(manager.error(), "dev-manager: {}", manager.error()));

  const int udpPort = testing::freeTcpPort();  // a free TCP port is almost surely a free UDP one
  YamlTree cfg;
  cfg.set("serviceId", "bench");
  cfg.set("driver.id", "bench-udp");
  cfg.set("driver.name", "bench");
  cfg.set("log.level", "4");
  cfg.set("log.format", "text");
  cfg.set("mq.type", "mqtt");
  cfg.set("mq.timeout", "10s");
  cfg.set("mq.mqtt.host", "127.0.0.1");
  cfg.set("mq.mqtt.port", std::to_string(services.mqttPort()));
  cfg.set("driverGrpc.host", "127.0.0.1");
  cfg.set("driverGrpc.port", std::to_string((*manager)->port()));
  cfg.set("driverGrpc.waitTime", "1s");
  cfg.set("server.port", std::to_string(udpPort));
  cfg.set("script.handlerTimeout", "5s");
  cfg.set("etcd.endpoints", fmt::format("[\"{}\"]", services.etcdEndpoint()));
  cfg.set("etcd.dialTimeout", "5s");
  cfg.set("grpcClient.type", "project");
  cfg.set("grpcClient.projectId", kProject);
  cfg.set("grpcClient.ak", kProject);
  cfg.set("grpcClient.sk", "\"\"");
  // The secret travels in the environment, under the configuration key's path in upper case, and
  // is not written to config.yaml. The RabbitMQ password below goes the same way.
  std::map<std::string, std::string> env = {{"GRPCCLIENT.SK", services.secret()}};
  // Replaces the mq.type set above and adds the rabbit section; the mq.mqtt keys stay in the file.
  if (o.rabbit != nullptr) {
    const AmqpAddress& a = o.rabbit->address;
    cfg.set("mq.type", "rabbit");
    cfg.set("mq.rabbit.host", a.host);
    cfg.set("mq.rabbit.port", std::to_string(a.port));
    cfg.set("mq.rabbit.username", a.user);
    // The quotes are part of the value because YamlTree writes it verbatim.
    cfg.set("mq.rabbit.vHost", fmt::format("\"{}\"", a.vhost));
    cfg.set("mq.rabbit.exchange", o.rabbit->exchange);
    env["MQ.RABBIT.PASSWORD"] = a.password;
  }
  // Has to stay the last group of set() calls: a later value replaces an earlier one, which is
  // what lets a caller's setting override any of the bench's own.
  for (const auto& [key, value] : o.settings) cfg.set(key, value);
  {
    std::ofstream out(o.dir / "config.yaml");
    out << cfg.text();
    if (!out) return fail(errorf("write {}", (o.dir / "config.yaml").string()));
  }

  auto child = testing::Child::spawn(o.binary, {"--config", o.dir.string(), "--project", kProject},
                                     o.dir, env);
  if (child.pid <= 0) return fail(errorf("cannot run {}", o.binary.string()));
  // From here the target owns both child and manager, so `manager` is empty and the code below
  // reaches it through target->manager(). Every early return destroys the target and with it ends
  // the driver.
  auto target = std::make_unique<DriverTarget>(std::move(child), udpPort, std::move(*manager));
  auto failWithLog = [&](const std::string& what) {
    return fail(errorf("udp-driver: {}; its output ends with:\n{}", what, target->logTail()));
  };
  dm::ManagerServer& m = target->manager();
  if (!m.waitFor([](const dm::Stats& st) { return st.allOpen(); }, 30s)) {
    return failWithLog("its streams to the manager did not open");
  }
  if (auto r = m.sendStart("bench-start", instanceJson(o.script, *o.layout)); !r) {
    return failWithLog("start request: " + r.error().message());
  }
  auto answer = m.awaitAnswer(dm::Stream::Start, "bench-start", 30s);
  if (!answer) return failWithLog("no answer to the start request");
  if (answer->payload.find("\"code\":200") == std::string::npos) {
    return failWithLog("start refused: " + answer->payload);
  }
  // An accepted start request is not yet an open socket, so this also waits for the driver's own
  // message, which says that the service has started. A dead child ends the wait at once instead
  // of using up the 30 s.
  const bool listening = testing::waitUntil(
      [&] {
        return !childAlive(target->pid()) ||
               target->child().stdoutText().find("服务已启动") != std::string::npos;
      },
      30s);
  // The wait also succeeds when the child has died, so its life is checked again to tell the two
  // outcomes apart.
  if (!listening || !childAlive(target->pid())) return failWithLog("it did not start listening");
  return target;
}

namespace {

// Runs a reference program and waits for its "ready" line.
Result<std::unique_ptr<Target>> startReference(const std::string& what,
                                               const std::filesystem::path& binary,
                                               std::vector<std::string> args,
                                               const std::filesystem::path& dir, int udpPort) {
  auto child = testing::Child::spawn(binary, args, dir);
  if (child.pid <= 0) return fail(errorf("cannot run {}", binary.string()));
  auto target = std::make_unique<ChildTarget>(std::move(child), udpPort);
  // Same pattern as in startDriver: the wait ends on the word or on the child's death, and the
  // check after it separates them. A reference program must therefore print "ready" on stdout, and
  // only once it can take datagrams.
  const bool ready = testing::waitUntil(
      [&] {
        return !childAlive(target->pid()) ||
               target->child().stdoutText().find("ready") != std::string::npos;
      },
      30s);
  if (!ready || !childAlive(target->pid())) {
    return fail(errorf("{} did not start; its output:\n{}", what, target->logTail()));
  }
  return target;
}

}  // namespace

Result<std::unique_ptr<Target>> startBare(const Services& services, const BareOptions& o) {
  // The port is chosen here and used twice, as the program's argument and as the target's
  // udpPort(), so that the load goes where the program listens.
  const int udpPort = testing::freeTcpPort();
  return startReference(
      "the bare loop", o.binary,
      {"--port", std::to_string(udpPort), "--mqtt",
       fmt::format("127.0.0.1:{}", services.mqttPort()), "--project", kProject, "--table", kTable,
       "--read-buffer", std::to_string(o.readBuffer), "--frame", o.layout->name},
      o.dir, udpPort);
}

Result<std::unique_ptr<Target>> startNode(const Services& services, const NodeOptions& o) {
  const int udpPort = testing::freeTcpPort();
  // What a user would keep in the bridge's own configuration file: where
  // to publish, which device each sensor is, the tags of its values.
  json::Json devices = json::Json::object();
  // Maps the name a sensor goes by to its record id, for example sensor-3 to s3: the same pairs as
  // in instanceJson, turned round.
  for (int i = 0; i < kDevices; ++i) devices[fmt::format("sensor-{}", i)] = fmt::format("s{}", i);
  const json::Json config = {{"project", kProject},
                             {"table", kTable},
                             {"devices", devices},
                             {"tags", tagsJson(*o.layout)}};
  const auto configPath = o.dir / "bridge.json";
  {
    std::ofstream out(configPath);
    out << config.dump(2);
    if (!out) return fail(errorf("write {}", configPath.string()));
  }
  return startReference(
      "the Node.js bridge", o.node,
      {o.bridge.string(), "--port", std::to_string(udpPort), "--mqtt",
       fmt::format("127.0.0.1:{}", services.mqttPort()), "--config", configPath.string(),
       "--script", o.script.string(), "--read-buffer", std::to_string(o.readBuffer)},
      o.dir, udpPort);
}

namespace {

// The bare publisher: ends by itself after its --seconds.
class PublisherChild final : public PublisherProcess {
 public:
  explicit PublisherChild(testing::Child child) : child_(std::move(child)) {}
  ~PublisherChild() override {
    // After finish() the child has been waited for and the system may give its pid to another
    // process, so no signal may be sent to it any more. running() tests the flag first for the
    // same reason.
    if (child_.pid > 0 && !reaped_) {
      ::kill(child_.pid, SIGTERM);
      child_.wait(std::chrono::seconds(15));
    }
  }
  pid_t pid() const override { return child_.pid; }
  int udpPort() const override { return 0; }
  std::string logTail() const override {
    return tail(child_.stdoutText()) + tail(child_.stderrText(), 10);
  }
  bool running() const override { return !reaped_ && childAlive(child_.pid); }

  Result<PublisherReport> finish(std::chrono::seconds timeout) override {
    const int status = child_.wait(timeout);
    // Set before the status is looked at, so that a publisher that failed is not signalled again
    // by the destructor either.
    reaped_ = true;
    if (status != 0) {
      return fail(errorf("the bare publisher ended with status {}; its output ends with:\n{}",
                         status, logTail()));
    }
    // published=N confirmed=N nacked=N seconds=S rate=R cpu_us=C
    std::map<std::string, double> values;
    // Splits the output at white space and keeps each word with an equals sign: rate=1250.5
    // becomes the entry rate with 1250.5. Other words are skipped, and a key printed twice keeps
    // its last value.
    std::istringstream words(child_.stdoutText());
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      values[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
    }
    // Checked before the map is read, because operator[] would quietly add a missing key with the
    // value 0 and a lost figure would look like a measured one.
    for (const char* key : {"published", "confirmed", "nacked", "seconds", "rate", "cpu_us"}) {
      if (!values.contains(key)) {
        return fail(errorf("the bare publisher did not report '{}'; its output ends with:\n{}", key,
                           logTail()));
      }
    }
    PublisherReport r;
    r.published = static_cast<uint64_t>(values["published"]);
    r.confirmed = static_cast<uint64_t>(values["confirmed"]);
    r.nacked = static_cast<uint64_t>(values["nacked"]);
    r.seconds = values["seconds"];
    r.rate = values["rate"];
    r.cpuUs = values["cpu_us"];
    return r;
  }

 private:
  testing::Child child_;
  bool reaped_ = false;
};

}  // namespace

// There is no wait for readiness, as the program starts publishing by itself. An error here means
// only that it could not be run; a failed login or a crash shows in the status that finish()
// reads. The password is passed in the environment and so stays out of the argument list.
Result<std::unique_ptr<PublisherProcess>> startBareRabbit(const RabbitLogin& login,
                                                          const BareRabbitOptions& o) {
  const AmqpAddress& a = login.address;
  auto child = testing::Child::spawn(o.binary, {"--amqp",     fmt::format("{}:{}", a.host, a.port),
                                                "--user",     a.user,
                                                "--vhost",    a.vhost,
                                                "--exchange", login.exchange,
                                                "--project",  kProject,
                                                "--table",    kTable,
                                                "--frame",    o.layout->name,
                                                "--seconds",  fmt::format("{}", o.seconds),
                                                "--step",     std::to_string(o.step),
                                                "--limit",    std::to_string(o.limit)},
                                     o.dir, {{"AMQP_PASSWORD", a.password}});
  if (child.pid <= 0) return fail(errorf("cannot run {}", o.binary.string()));
  return std::make_unique<PublisherChild>(std::move(child));
}

}  // namespace udpdrv::bench
