// Byte transport of an MQTT link over an open TCP socket: plain, or TLS through the gateway's
// TLS wrapper with the broker's name checked against the cloud's CA.
#pragma once
#include <cstdint>

#define MQ_TP_WANT (-2)  // nothing to read yet
#define MQ_TP_TORN (-3)  // a write failed after part of it may have gone out: the stream is cut

struct MqTransport {
  int (*read)(MqTransport* self, uint8_t* buf, int n);  // >0 bytes, 0 closed, <0 error
  // All n bytes; -1 when nothing went out (the stream is whole), MQ_TP_TORN when some may have.
  int (*write)(MqTransport* self, const uint8_t* buf, int n);
  int (*pending)(MqTransport* self);  // bytes already decrypted
  // Frees; the socket stays open. orderly: end the session properly first (TLS close_notify),
  // which a cut stream must not get.
  void (*close)(MqTransport* self, bool orderly);
};

MqTransport* mq_transport_plain(int fd);
// TLS client over fd with SNI and name check of host; handshake bounded by timeout_ms.
MqTransport* mq_transport_tls(int fd, const char* host, uint32_t timeout_ms);
