// The records that the application and the cloud side share with subsystems 5 to 7 keep the
// layouts those subsystems give them, and the stand-ins record what callers hand them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "camera/cloud_storage/cloud_storage.h"
#include "camera/facade/ipc_sdk.h"
#include "camera/stream_storage/ss_playback.h"
#include "camera/stream_storage/ss_record.h"
#include "fake_calls.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg/sniffer/nw_cfg.h"
#include "p2p/transfer/transfer.h"

namespace {

struct ContractTest : ::testing::Test {
  void SetUp() override { fake_calls().clear(); }
  void TearDown() override { fake_calls().clear(); }
};

TEST_F(ContractTest, MediaDescriptionIsTheWordArraysInOrder) {
  // 152 u32: enable[16], seven video arrays of 8, five audio arrays of 16.
  struct Field {
    std::size_t off;
    std::size_t words;
  };
  const Field fields[] = {
      {offsetof(IPC_AV_INFO_S, channel_enable), 16}, {offsetof(IPC_AV_INFO_S, video_fps), 8},
      {offsetof(IPC_AV_INFO_S, video_gop), 8},       {offsetof(IPC_AV_INFO_S, video_bitrate), 8},
      {offsetof(IPC_AV_INFO_S, video_width), 8},     {offsetof(IPC_AV_INFO_S, video_height), 8},
      {offsetof(IPC_AV_INFO_S, video_freq), 8},      {offsetof(IPC_AV_INFO_S, video_codec), 8},
      {offsetof(IPC_AV_INFO_S, audio_codec), 16},    {offsetof(IPC_AV_INFO_S, audio_fps), 16},
      {offsetof(IPC_AV_INFO_S, audio_sample), 16},   {offsetof(IPC_AV_INFO_S, audio_databits), 16},
      {offsetof(IPC_AV_INFO_S, audio_channel), 16},
  };
  std::size_t expect = 0;
  for (const auto& f : fields) {
    EXPECT_EQ(f.off, expect);
    expect += 4 * f.words;
  }
  EXPECT_EQ(expect, 608u);
  EXPECT_EQ(sizeof(IPC_AV_INFO_S), 608u);
}

TEST_F(ContractTest, FixedSizeRecordsKeepTheirBytes) {
  EXPECT_EQ(sizeof(WF_AP_INFO_S), 43u);
  EXPECT_EQ(offsetof(WF_AP_INFO_S, rssi), 1u);
  EXPECT_EQ(offsetof(WF_AP_INFO_S, bssid), 2u);
  EXPECT_EQ(offsetof(WF_AP_INFO_S, ssid), 8u);
  EXPECT_EQ(offsetof(WF_AP_INFO_S, resv1), 42u);
  EXPECT_EQ(sizeof(WF_IP_INFO_S), 48u);
  EXPECT_EQ(offsetof(WF_NW_CFG_INFO_S, s_len), 33u);
  EXPECT_EQ(offsetof(WF_NW_CFG_INFO_S, p_len), 99u);
  EXPECT_EQ(offsetof(WF_NW_CFG_INFO_S, t_len), 117u);
  EXPECT_EQ(sizeof(SS_PB_EVENT_INFO_S), 12u);
  // Text part of the camera start-up record: 224 bytes before the callback slots; on the
  // 32-bit device nine 4-byte slots make it 260 bytes.
  EXPECT_EQ(offsetof(IPC_SDK_INIT_PARAM_S, dev_obj_dp_cb), 224u);
  EXPECT_EQ(offsetof(IPC_SDK_INIT_PARAM_S, reserved) + sizeof(uint32_t) * 2,
            224u + 7 * sizeof(void*) + 8);
}

TEST_F(ContractTest, TransferStartRecordHoldsFieldsInTheApplicationsOrder) {
  const std::size_t order[] = {
      offsetof(P2P_TRANSFER_INIT_S, rev_cb),
      offsetof(P2P_TRANSFER_INIT_S, on_recv_audio_cb),
      offsetof(P2P_TRANSFER_INIT_S, speaker_codec),
      offsetof(P2P_TRANSFER_INIT_S, speaker_sample),
      offsetof(P2P_TRANSFER_INIT_S, speaker_databits),
      offsetof(P2P_TRANSFER_INIT_S, speaker_channel),
      offsetof(P2P_TRANSFER_INIT_S, on_event_cb),
      offsetof(P2P_TRANSFER_INIT_S, reserved1),
      offsetof(P2P_TRANSFER_INIT_S, max_client_num),
      offsetof(P2P_TRANSFER_INIT_S, av_info),
      offsetof(P2P_TRANSFER_INIT_S, defLiveMode),
      offsetof(P2P_TRANSFER_INIT_S, reserved2),
  };
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
  EXPECT_EQ(TRANS_SPEAKER_START, 16);
  EXPECT_EQ(TRANS_SPEAKER_STOP, 17);
  EXPECT_EQ(TRANS_DOWNLOAD_CANCEL, 23);
  EXPECT_EQ(TRANS_STREAMING_STOP, 101);
}

void on_audio(TRANSFER_AUDIO_FRAME_S*, int) {}
int on_event(P2P_TRANS_EVENT_E, void*) {
  return 0;
}
int g_init_hook_calls = 0;
int init_hook() {
  return ++g_init_hook_calls, 0;
}

TEST_F(ContractTest, StandInsRecordWhatCallersHandThem) {
  P2P_TRANSFER_INIT_S tr{};
  tr.on_recv_audio_cb = on_audio;
  tr.on_event_cb = on_event;
  tr.speaker_codec = IPC_AUDIO_CODEC_G711U;
  tr.speaker_sample = 8000;
  tr.max_client_num = 5;
  tr.av_info.channel_enable[0] = 1;
  tr.av_info.video_bitrate[0] = 1024;
  tr.on_event_cb = nullptr;  // the transfer module refuses a record without its callbacks
  EXPECT_EQ(vexo_ipc_tranfser_init(&tr), -2);
  tr.on_event_cb = on_event;
  EXPECT_EQ(vexo_ipc_get_online_client_count(), -1);  // not started

  // Cloud storage calls the application's init hook once.
  CLOUD_STORAGE_OPS_S ops{};
  ops.init = init_hook;
  EXPECT_EQ(vexo_ipc_cloud_storage_init(&tr.av_info, &ops), 0);
  EXPECT_EQ(g_init_hook_calls, 1);
  vexo_ipc_cloud_storage_uninit();

  // With no LAN client a report is not taken: the caller drops it (ASan checks no leak).
  char text[] = "{\"dps\":{}}";
  RFC_DATA_S* report = cr_rfc_data(text, sizeof text, 1, 1);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(lan_dp_sata_report(report, sizeof text), LAN_NO_CLIENT);
  put_rfc_data(report);

  // The SD stream storage is real but never started by the application: a download finds
  // nothing, and a bad slot or record is refused first.
  SS_PB_EVENT_INFO_S ev{0, 1000, 1060};
  EXPECT_EQ(vexo_ipc_ss_donwload_pre(3, &ev), -1);
  EXPECT_EQ(vexo_ipc_ss_donwload_pre(10, &ev), -2);
  EXPECT_EQ(vexo_ipc_ss_donwload_pre(3, nullptr), -1);
  EXPECT_EQ(vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL), -1);
}

}  // namespace
