// Settings of the message-queue connectors: the `mq` section of the
// framework configuration. The framework registers the defaults and fills
// these records once at start-up; afterwards they are read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace udpdrv::mq {

// TLS of a broker link ("tls" under each connector). Disabled, the link is
// plain TCP as always; the other members then mean nothing.
struct TLSConfig {
  bool Enable = false;              // "enable"
  std::string CAFile;               // "caFile": PEM; empty: the system's trust store
  std::string CertFile;             // "certFile": PEM client certificate, with keyFile
  std::string KeyFile;              // "keyFile": PEM private key of certFile
  std::string KeyPassword;          // "keyPassword": of an encrypted keyFile; a secret
  std::string ServerName;           // "serverName": name to verify; empty: the host
  bool InsecureSkipVerify = false;  // "insecureSkipVerify": no verification of the broker
};

// SASL of the Kafka link ("kafka.sasl"); no mechanism: none.
struct SASLConfig {
  std::string Mechanism;  // "mechanism": PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512
  std::string Username;   // "username"
  std::string Password;   // "password": a secret
};

struct MQTTConfig {
  std::string Host;              // "host"
  int Port = 0;                  // "port"
  std::string Username;          // "username"
  std::string Password;          // "password"
  uint32_t KeepAlive = 0;        // "keepAlive": seconds
  uint32_t ConnectTimeout = 0;   // "connectTimeout": seconds, connect and dial
  uint32_t ProtocolVersion = 0;  // "protocolVersion": 3 (MQTT 3.1) or 4 (MQTT 3.1.1)
  // "qos": of every publish. 0: a message counts as delivered once written
  // to the socket; 1: once the broker acknowledges it, and sent again after
  // a reconnection until it does. Start-up refuses any other value.
  int QoS = 0;
  // "offlineBuffer": messages published while the client reconnects are
  // kept, up to this many, and sent in order once it is back; 0 keeps none.
  uint32_t OfflineBuffer = 0;
  TLSConfig TLS;  // "tls"

  // Broker address, "tcp://host:port", or "ssl://host:port" with TLS.
  std::string DNS() const;
};

struct RabbitMQConfig {
  std::string Host;      // "host"
  int Port = 0;          // "port"
  std::string Username;  // "username"
  std::string Password;  // "password"
  std::string VHost;     // "vHost"
  std::string Exchange;  // "exchange"
  std::string Queue;     // "queue"
  TLSConfig TLS;         // "tls": AMQPS

  // Connection address, "amqp://user:password@host:port/vhost" ("amqps://"
  // with TLS), with user name, password and virtual host percent-escaped.
  std::string DNS() const;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;  // "brokers": host:port each
  std::string Version;               // "version"
  std::string GroupID;               // "groupID"
  std::string ClientID;              // "clientID"
  int MaxOpenRequests = 0;           // "maxOpenRequests"
  std::string Balancer;              // "balancer"
  std::optional<int32_t> Partition;  // "partition"
  std::optional<bool> AutoCommit;    // "autoCommit"
  TLSConfig TLS;                     // "tls"
  SASLConfig SASL;                   // "sasl"
};

// Where messages wait on disk while the broker is away ("mq.spool").
struct SpoolConfig {
  std::string Dir;                                                // "dir": empty = no spool
  uint64_t MaxBytes = 1ull << 30;                                 // "maxBytes"
  std::chrono::nanoseconds Sync{std::chrono::milliseconds(100)};  // "sync": 0 = every message
};

struct Config {
  std::string Type;                    // "type": "mqtt", "rabbit" or "kafka", any case
  std::chrono::nanoseconds Timeout{};  // "timeout": deadline of each publish of data reporting
  // "offlineBuffer": messages kept in memory while the broker is away, for
  // every connector; unset, "mqtt.offlineBuffer" counts (its old home).
  std::optional<uint32_t> OfflineBuffer;
  SpoolConfig Spool;      // "spool"
  MQTTConfig MQTT;        // "mqtt"
  RabbitMQConfig Rabbit;  // "rabbit"
  KafkaConfig Kafka;      // "kafka"

  uint32_t offlineBuffer() const { return OfflineBuffer.value_or(MQTT.OfflineBuffer); }
};

}  // namespace udpdrv::mq
