// The LAN control protocol on TCP port 6668: start-up, data-point reports to the phones and
// peer-to-peer signaling (command 32).
#pragma once

#include <cstdint>

#include "base/workq/rfc_data.h"
#include "cloud/hooks/netcfg_hooks.h"  // LAN_NO_CLIENT, LAN_IPC_FRM_CB
#include "netcfg/lan/lan_frame.h"

extern "C" {

// Starts LAN control (mode 1: AirKiss LAN, no TCP server); a second start logs "lan is inited
// before" and returns 0 (the first start fixes the mode). -3 no memory; else the failing step.
int lan_pro_cntl_init(int mode);
// Stops the server thread and the discovery timer and frees the context; 0.
int lan_pro_cntl_exit(void);
// Clients whose fault flag is not set; 0 when not started.
int lan_get_valid_socket_num(void);
// Every client, faulty ones too; 0 when not started.
int __get_lpc_socket_num(void);
// Posts a data-point report (serial number, text length, JSON text) to every LAN client.
// Takes the reference only on success; with no client returns -940 and the caller keeps it.
int lan_dp_sata_report(RFC_DATA_S* report, int len);
// One unencrypted frame, fr_num 0, to every client; -940 when there is none, else 0.
int lan_data_report_cb(int fr_type, uint32_t ret_code, const void* data, uint32_t len);

// Signaling (command 32). The first registration wins; later ones change nothing. 0.
int lan_ipc_frm_register_cb(LAN_IPC_FRM_CB cb);
int lan_ipc_frm_unregister_cb(void);
// Sends signaling, encrypted, as command 32 to the phone it is addressed to: the client on
// which signaling from that peer ("header"."from") arrived; nobody else receives it. 0.
int lan_ipc_tcp_send(const char* data, int len);

// One frame to one client: 0; -925 unknown or faulty socket; -909 short send; cipher errors.
int __mlp_gw_tcp_send(int fd, uint32_t fr_num, uint32_t fr_type, uint32_t ret_code,
                      const void* data, uint32_t len, int encrypt);

}  // extern "C"

namespace netcfg {
// The TCP port the server listens on once set up (the setting may ask for any free port); 0
// before.
uint16_t lan_pro_cntl_port();
// Switches the replay check of data-point commands (rising envelope sequence per connection
// and "t" within 10 minutes of the service time); off unless GW_LAN_REPLAY_CHECK=1.
void lan_set_replay_check(bool on);
}  // namespace netcfg
