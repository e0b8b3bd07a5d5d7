// Byte transport of an MQTT link over an open TCP socket: plain, or TLS through the gateway's
// TLS wrapper with the broker's name checked against the cloud's CA.
#pragma once
#include <cstdint>

#define MQ_TP_WANT (-2)  // nothing to read yet

struct MqTransport {
  int (*read)(MqTransport* self, uint8_t* buf, int n);         // >0 bytes, 0 closed, <0 error
  int (*write)(MqTransport* self, const uint8_t* buf, int n);  // all n bytes or <0
  int (*pending)(MqTransport* self);                           // bytes already decrypted
  void (*close)(MqTransport* self);                            // frees; the socket stays open
};

MqTransport* mq_transport_plain(int fd);
// TLS client over fd with SNI and name check of host; handshake bounded by timeout_ms.
MqTransport* mq_transport_tls(int fd, const char* host, uint32_t timeout_ms);
