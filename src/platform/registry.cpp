/*
 * Keeps service instances as JSON values in etcd and answers queries about them. Registering
 * writes an instance under a key made of its name and ID; lookups read all keys below the service
 * name, decode the values and can narrow the result by environment and endpoint scheme. Nothing is
 * cached, so each lookup goes to etcd. The free functions for filtering instances and parsing
 * endpoints leave the choice of an address to the caller.
 */
#include "platform/registry.h"

#include <algorithm>

#include <fmt/format.h>

namespace udpdrv::platform {

std::string instanceKey(const std::string& service, const std::string& id) {
  return fmt::format("{}{}/{}", kRegistryRoot, service, id);
}

// The field names must stay in step with decodeInstance, which reads the same five back.
std::string encodeInstance(const ServiceInstance& in) {
  json::Writer w;
  w.beginObject()
      .field("id", in.ID)
      .field("name", in.Name)
      .field("version", in.Version)
      .field("metadata", in.Metadata)
      .field("endpoints", in.Endpoints)
      .endObject();
  return w.text();
}

Result<ServiceInstance> decodeInstance(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return fail(tree.error());
  ServiceInstance in;
  json::ObjectDecoder d(*tree, "ServiceInstance");
  d.field("id", in.ID)
      .field("name", in.Name)
      .field("version", in.Version)
      .field("metadata", in.Metadata)
      .field("endpoints", in.Endpoints);
  if (auto r = d.result(); !r) return fail(r.error());
  return in;
}

// The test runs from the metadata to the filter, not the other way round. With the filter
// {env:prod, zone:a}, an instance with {env:prod} passes, while one with {env:prod, host:x} fails
// because the filter has no host.
bool instanceEligible(const std::map<std::string, std::string>& filter,
                      const std::map<std::string, std::string>& metadata) {
  if (filter.empty()) return true;
  if (metadata.empty()) return false;
  return std::all_of(metadata.begin(), metadata.end(), [&](const auto& kv) {
    auto it = filter.find(kv.first);
    return it != filter.end() && it->second == kv.second;
  });
}

std::optional<std::string> endpointAddress(std::string_view endpoint, std::string_view scheme) {
  const std::string prefix = fmt::format("{}://", scheme);
  if (!endpoint.starts_with(prefix)) return std::nullopt;
  endpoint.remove_prefix(prefix.size());
  // Cuts at the first slash or question mark: "host:9000/x?y=z" leaves "host:9000". Without
  // either, the whole rest is kept.
  endpoint = endpoint.substr(0, endpoint.find_first_of("?/"));
  if (endpoint.empty()) return std::nullopt;
  return std::string(endpoint);
}

Result<std::vector<ServiceInstance>> Registry::GetService(const Context& ctx,
                                                          const std::string& service) const {
  // The closing slash keeps a lookup of "core" from also returning the instances of "core-x".
  auto kvs = etcd_->GetPrefix(ctx, fmt::format("{}{}/", kRegistryRoot, service));
  if (!kvs) return fail(kvs.error());
  std::vector<ServiceInstance> out;
  for (const auto& kv : *kvs) {
    auto in = decodeInstance(kv.Value);
    // One malformed value must not hide the healthy instances, so only a failed etcd read is an
    // error.
    if (in) out.push_back(std::move(*in));
  }
  return out;
}

Result<std::vector<ServiceInstance>> Registry::GetServiceInstances(
    const Context& ctx, const std::string& service, bool allowEmpty,
    const std::vector<std::string>& environments) const {
  auto all = GetService(ctx, service);
  // Without environments there is no filtering at all, and allowEmpty has no effect.
  if (!all || environments.empty()) return all;
  std::vector<ServiceInstance> out;
  for (auto& in : *all) {
    auto env = in.Metadata.find("env");
    bool keep = env == in.Metadata.end() ? allowEmpty
                                         : std::find(environments.begin(), environments.end(),
                                                     env->second) != environments.end();
    if (keep) out.push_back(std::move(in));
  }
  return out;
}

std::vector<std::string> Registry::GetServiceEndpoints(
    const std::vector<ServiceInstance>& instances, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& in : instances) {
    for (const auto& e : in.Endpoints) {
      bool keep = schemes.empty() || std::any_of(schemes.begin(), schemes.end(), [&](auto& s) {
                    return std::string_view(e).starts_with(s);
                  });
      if (keep) out.push_back(e);
    }
  }
  return out;
}

Result<std::vector<std::string>> Registry::GetServiceEndpointsByServiceName(
    const Context& ctx, const std::string& service, bool allowEmpty,
    const std::vector<std::string>& environments, const std::vector<std::string>& schemes) const {
  auto instances = GetServiceInstances(ctx, service, allowEmpty, environments);
  if (!instances) return fail(instances.error());
  return GetServiceEndpoints(*instances, schemes);
}

Result<void> Registry::Register(const Context& ctx, const ServiceInstance& instance) const {
  // Registering the same name and ID again replaces the earlier entry.
  return etcd_->Put(ctx, instanceKey(instance.Name, instance.ID), encodeInstance(instance));
}

Result<void> Registry::Deregister(const Context& ctx, const ServiceInstance& instance) const {
  // Only Name and ID matter here. The count is ignored, so removing an instance that is not
  // registered succeeds.
  auto r = etcd_->Delete(ctx, instanceKey(instance.Name, instance.ID));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace udpdrv::platform
