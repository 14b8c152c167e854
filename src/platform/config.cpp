#include "platform/config.h"

#include <fmt/format.h>

#include "common/format.h"
#include "framework/settings.h"

namespace udpdrv::platform {
namespace {

std::string masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

Result<void> decodeService(const json::Json& in, ServiceConfig& s, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("metadata", s.Metadata);
  return d.result();
}

Result<void> decodeServices(const json::Json& in, std::map<std::string, ServiceConfig>& out,
                            std::string_view path) {
  if (in.is_null()) return {};
  if (!in.is_object()) return fail(settings_detail::typeError(in, "map", path));
  for (const auto& [name, v] : in.items()) {
    ServiceConfig s;
    if (auto r = decodeService(v, s, fmt::format("{}.{}", path, name)); !r) return r;
    out[name] = std::move(s);
  }
  return {};
}

template <class T>
void fillEmpty(T& dst, T& src) {
  if (dst == T{}) dst = std::move(src);
}

}  // namespace

Result<void> decodeConfig(const json::Json& in, Config& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("gateway", c.Gateway)
      .field("etcdConfig", c.EtcdConfig)
      .field("metadata", c.Metadata)
      .field("services", c.Services, decodeServices)
      .field("type", c.Type)
      .field("projectId", c.ProjectId)
      .field("ak", c.AK)
      .field("sk", c.SK)
      .field("timeout", c.Timeout)
      .field("limit", c.Limit)
      .field("debug", c.Debug);
  return d.result();
}

std::string describeConfig(const Config& c) {
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, s] : c.Services) {
    if (!first) services.push_back(' ');
    first = false;
    services += fmt::format("{}:{{Metadata:{}}}", name, formatValue(s.Metadata));
  }
  services.push_back(']');
  return fmt::format(
      "{{Gateway:{} EtcdConfig:{} Metadata:{} Services:{} Type:{} ProjectId:{} AK:{} SK:{} "
      "Timeout:{} Limit:{} Debug:{}}}",
      c.Gateway, c.EtcdConfig, formatValue(c.Metadata), services, c.Type, c.ProjectId, masked(c.AK),
      masked(c.SK), c.Timeout, c.Limit, c.Debug);
}

Result<void> fillFromApiSection(Config& cfg, const json::Json& section) {
  Config api;
  if (auto r = decodeConfig(section, api, "app.api"); !r) return r;
  fillEmpty(cfg.Gateway, api.Gateway);
  fillEmpty(cfg.EtcdConfig, api.EtcdConfig);
  fillEmpty(cfg.Metadata, api.Metadata);
  if (cfg.Services.empty()) cfg.Services = std::move(api.Services);
  fillEmpty(cfg.Type, api.Type);
  fillEmpty(cfg.ProjectId, api.ProjectId);
  fillEmpty(cfg.AK, api.AK);
  fillEmpty(cfg.SK, api.SK);
  fillEmpty(cfg.Timeout, api.Timeout);
  fillEmpty(cfg.Limit, api.Limit);
  fillEmpty(cfg.Debug, api.Debug);
  return {};
}

const std::map<std::string, std::string>& filterFor(const Config& cfg, const std::string& service) {
  auto it = cfg.Services.find(service);
  if (it != cfg.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return cfg.Metadata;
}

}  // namespace udpdrv::platform
