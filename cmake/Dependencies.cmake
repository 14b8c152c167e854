find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmpxx gmp)

if(UDP_DRIVER_TESTS)
  find_package(GTest REQUIRED)
endif()
if(UDP_DRIVER_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Configuration file and command line.
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
# MQTT connector: libmosquitto, with the network loop run by the connector.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
# OpenSSL: the MQTT link verifies a configured server name with its own context.
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
# gRPC and protocol buffers (the driver manager, the platform services, etcd).
# pkg-config gives one target for both, the same on every distribution.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++ protobuf)
# Kafka connector: librdkafka's C++ API, and its C library for the mock
# cluster the tests start; RE2 for the subscription filters.
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# RabbitMQ connector (rabbitmq-c).
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
# Profiling endpoint: cpp-httplib serves gperftools' CPU profiles.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
# Packet captures for `udp-driver script run --pcap`.
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
