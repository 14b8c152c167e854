// The platform's service registry in etcd: one key per running instance,
// "/microservices/<service name>/<instance id>", whose value is the JSON
//   {"id":…,"name":…,"version":…,"metadata":{…},"endpoints":["grpc://host:port", …]}
//
// Shared by the API client's sub-clients (read-only: listing instances) and
// by tools/dev-platform (registering itself). Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/etcd_client.h"

namespace udpdrv::platform {

inline constexpr std::string_view kRegistryRoot = "/microservices/";

struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // "grpc://host:port", "http://host:port"
};

// The registry key of an instance, and the JSON stored under it.
std::string instanceKey(const std::string& service, const std::string& id);
std::string encodeInstance(const ServiceInstance& instance);
Result<ServiceInstance> decodeInstance(std::string_view text);

// The instance filter: an empty filter accepts every instance; otherwise an
// instance is accepted only when it has metadata and each of its entries is
// in the filter with the same value.
bool instanceEligible(const std::map<std::string, std::string>& filter,
                      const std::map<std::string, std::string>& metadata);

// "grpc://host:port?x=y" with scheme "grpc" gives "host:port"; nullopt for
// another scheme.
std::optional<std::string> endpointAddress(std::string_view endpoint, std::string_view scheme);

class Registry {
 public:
  explicit Registry(std::shared_ptr<etcd::Client> etcd) : etcd_(std::move(etcd)) {}

  // Every registered instance of the service, in key order. Values that do
  // not decode are skipped.
  Result<std::vector<ServiceInstance>> GetService(const Context& ctx,
                                                  const std::string& service) const;

  // The instances of a service; with `environments` given, only those whose
  // "env" metadata is one of them, and those without "env" when
  // `allowEmpty` is set.
  Result<std::vector<ServiceInstance>> GetServiceInstances(
      const Context& ctx, const std::string& service, bool allowEmpty,
      const std::vector<std::string>& environments = {}) const;
  // The endpoints of the instances that begin with one of `schemes` (every
  // endpoint when none is given).
  static std::vector<std::string> GetServiceEndpoints(const std::vector<ServiceInstance>& instances,
                                                      const std::vector<std::string>& schemes = {});
  Result<std::vector<std::string>> GetServiceEndpointsByServiceName(
      const Context& ctx, const std::string& service, bool allowEmpty,
      const std::vector<std::string>& environments = {},
      const std::vector<std::string>& schemes = {}) const;

  Result<void> Register(const Context& ctx, const ServiceInstance& instance) const;
  Result<void> Deregister(const Context& ctx, const ServiceInstance& instance) const;

  const std::shared_ptr<etcd::Client>& etcd() const { return etcd_; }

 private:
  std::shared_ptr<etcd::Client> etcd_;
};

}  // namespace udpdrv::platform
