// Start-up checks of a broker link's TLS settings, shared by the three
// connectors: what can be told before dialling (files that cannot be read,
// a certificate without its key) is refused with the setting and the file
// named, instead of surfacing later as a library's handshake error.
//
// Pure functions apart from reading the files; any thread.
#pragma once

#include <string_view>

#include "common/error.h"
#include "mq/config.h"

namespace udpdrv::mq {

// With TLS enabled: caFile, certFile and keyFile, those given, can be read,
// and certFile and keyFile come together. `section` names the settings in
// the error ("mq.mqtt.tls"). Disabled: nothing to check.
Result<void> checkTLSFiles(const TLSConfig& tls, std::string_view section);

// The warning every start logs while the broker is not verified (TLS
// enabled with insecureSkipVerify), or empty.
std::string insecureWarning(const TLSConfig& tls, std::string_view section);

}  // namespace udpdrv::mq
