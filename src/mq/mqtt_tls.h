// TLS of the MQTT link, set on a libmosquitto client before it connects.
//
// libmosquitto verifies the broker's certificate chain against caFile (or
// the system's trust store) and its name against the host it dials. Two
// settings need more than its options: a serverName other than the host,
// for which the client gets an OpenSSL context of ours whose verification
// checks that name (and libmosquitto's own host check is turned off), and
// a keyPassword, which OpenSSL reads from here through a callback of that
// context.
//
// Lifecycle: one per client, alive as long as the client (OpenSSL asks for
// the key password and uses the context while the client connects).
// Threading: configured before the client connects; afterwards only read
// by the client's network thread.
#pragma once

#include <memory>
#include <string>

#include <mosquitto.h>
#include <openssl/ssl.h>

#include "common/error.h"
#include "mq/config.h"

namespace udpdrv::mq {

class MqttTls {
 public:
  MqttTls() = default;
  ~MqttTls();
  MqttTls(const MqttTls&) = delete;
  MqttTls& operator=(const MqttTls&) = delete;

  // Sets TLS on `mosq`; `host` is the dialled name. Errors name the
  // setting ("mq.mqtt.tls.certFile: ...").
  Result<void> configure(mosquitto* mosq, const TLSConfig& tls, const std::string& host);

 private:
  // OpenSSL's password callback; userdata: this.
  static int keyPassword(char* buf, int size, int rwflag, void* userdata);

  std::string keyPassword_;
  SSL_CTX* ctx_ = nullptr;  // ours when serverName is given; freed with this
};

// Whether a line of libmosquitto's log is an OpenSSL error: the reason
// behind "A TLS error occurred." ("certificate verify failed"), which the
// link adds to its connection error.
bool isTlsLogLine(int level, const char* text);

}  // namespace udpdrv::mq
