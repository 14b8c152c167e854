// A driver process reduced to the framework and its manager link: NewApp,
// then Start with a driver that only reports being stopped. The integration tests run it to
// see the exit status and output of start-up failures and of termination
// signals. APP_CHILD_STOP_ERROR makes the driver's Stop fail with that text.
#include <cstdio>
#include <cstdlib>

#include "framework/app.h"
#include "grpc_tsan_suppressions.h"
#include "link/link_client.h"

namespace {

using namespace udpdrv;

class StopOnlyDriver : public Driver {
 public:
  AnyResult BatchRun(const Context&, App&, const BatchCommand&) override { return json::Json(); }
  AnyResult Debug(const Context&, App&, const Bytes&) override { return json::Json(); }
  AnyResult HttpProxy(const Context&, App&, const std::string&,
                      const std::map<std::string, std::vector<std::string>>&,
                      const Bytes&) override {
    return json::Json();
  }
  AnyResult Run(const Context&, App&, const Command&) override { return json::Json(); }
  Result<std::string> Schema(const Context&, App&) override { return std::string("{}"); }
  Result<void> Start(const Context&, App&, const Bytes&) override { return {}; }
  Result<void> Stop(const Context& ctx, App&) override {
    std::fprintf(stderr, "driver stopped, deadline=%s\n", ctx.deadline() ? "yes" : "no");
    std::fflush(stderr);
    if (const char* err = std::getenv("APP_CHILD_STOP_ERROR")) return fail(Error(err));
    return {};
  }
  AnyResult WriteTag(const Context&, App&, const Command&) override { return json::Json(); }
};

}  // namespace

int main(int argc, char** argv) {
  auto app = NewApp(argc, argv, &GrpcManagerLink::Start);
  StopOnlyDriver driver;
  app->Start(driver);
}
