// The video receiver driver against the board's register model.
#include "core/receiver/pr2000.h"
#include "app_test_env.h"
#include "core/receiver/pr2000_tables.h"

// Checks the receiver driver through the board's register model, which offers two views: the value
// a register holds now, by page, and the log of writes in order. The fixture clears that log after
// the base set-up, so the entries a test counts are its own. Some tests call the driver several
// times on the same chip, and later steps then start from the registers the earlier ones left.
class Pr2000Test : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    plat::board_receiver_clear_writes();
  }
  static std::vector<plat::REG_WRITE_S> Writes() { return plat::board_receiver_writes(); }
};

TEST_F(Pr2000Test, InitTableGivesItsWriteLogInOrder) {
  ASSERT_EQ(LoadPr2000InitTable(), 0);
  auto w = Writes();
  ASSERT_EQ(w.size(), 65u);
  EXPECT_EQ(w.front().page, 0);
  EXPECT_EQ(w.front().reg, 0x11);
  EXPECT_EQ(w[2].reg, 0x14);
  EXPECT_EQ(w[2].value, 0x21);
  EXPECT_EQ(w[18].page, 1);
  EXPECT_EQ(w[18].reg, 0x00);
  EXPECT_EQ(w[18].value, 0xE4);
  EXPECT_EQ(w.back().page, 1);
  EXPECT_EQ(w.back().reg, 0x7F);
  EXPECT_EQ(w.back().value, 0x14);
}

TEST_F(Pr2000Test, InvalidArgumentsWriteNothing) {
  EXPECT_EQ(SetPr2000Vdec(6, 9), -1);
  EXPECT_EQ(SetPr2000Vdec(0, 14), -1);
  EXPECT_EQ(SetPr2000ClockPhase(2, 4), -1);
  EXPECT_EQ(SetPr2000ClockPhase(0, 16), -1);
  EXPECT_EQ(SetPr2000ClockPhase(4, 0), -1);
  // Unlike the calls above, this mode is answered with 0 yet writes nothing, so a zero return does
  // not prove that the chip was programmed.
  PR2000_MODE_S mode{3, 0, 3};
  EXPECT_EQ(SetPr2000Mode(&mode), 0);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(Pr2000Test, ClockPhaseRowsFollowTheirFormula) {
  // The seeds set bits outside the phase fields to show that they survive: 0xC3 with 0x20 put into
  // bits 4-5 becomes 0xE3, and 0x30 with 5 in bits 0-2 becomes 0x35.
  ASSERT_EQ(WritePr2000Reg(0, 0xE2, 0xC3), 0);
  ASSERT_EQ(WritePr2000Reg(0, 0xD8, 0x30), 0);
  ASSERT_EQ(SetPr2000ClockPhase(1, 6), 0);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xE3) & 0x3F, 0x10);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xE4) & 0x3F, 0x10);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xE2), 0xE3);  // bits 4-5 = 0x20, the rest kept
  EXPECT_EQ(plat::board_receiver_reg(0, 0xD8), 0x35);  // bits 0-2 = 5
  ASSERT_EQ(SetPr2000ClockPhase(0, 13), 0);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xE3) & 0x3F, 0x08);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xE2) & 0x30, 0x00);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xD8) & 0x07, 5);
  ASSERT_EQ(SetPr2000ClockPhase(3, 2), 0);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xE4) & 0x3F, 0x36);
}

TEST_F(Pr2000Test, ModeProgramsDecoderOutputAndClock) {
  PR2000_MODE_S hd{2, 0, 7};
  ASSERT_EQ(SetPr2000Mode(&hd), 0);
  EXPECT_EQ(plat::board_receiver_reg(1, 0x88), 0x0A);  // resolution 7 column
  EXPECT_EQ(plat::board_receiver_reg(0, 0x47), 0x3A);
  EXPECT_EQ(plat::board_receiver_reg(1, 0x54), 0x0F);
  EXPECT_NE(plat::board_receiver_reg(0, 0x11) & 0x04, 0);     // standard 2
  EXPECT_EQ(plat::board_receiver_reg(0, 0xE1) & 0x30, 0x10);  // clock class 1
  // This runs on what the first mode left, so register 0x47 going from 0x3A to 0x36 shows that a
  // mode change replaces the old setting.
  PR2000_MODE_S sd{0, 0, 1};
  ASSERT_EQ(SetPr2000Mode(&sd), 0);
  EXPECT_EQ(plat::board_receiver_reg(1, 0x8C), 0x05);
  EXPECT_EQ(plat::board_receiver_reg(0, 0x47), 0x36);
  EXPECT_EQ(plat::board_receiver_reg(0, 0xDA) & 0x3F, 0x20);
}

TEST_F(Pr2000Test, CurrentPageAccessStaysOnTheSelectedPage) {
  ASSERT_EQ(Pr2000SelectPage(1), 0);
  // Selecting the page may itself be logged, so the log is cleared after it; otherwise the
  // single-write check below could count it.
  plat::board_receiver_clear_writes();
  ASSERT_EQ(Pr2000WriteCurrentPage(0x88, 0x0A), 0);
  uint8_t v = 0;
  ASSERT_EQ(Pr2000ReadCurrentPage(0x88, &v), 0);
  EXPECT_EQ(v, 0x0A);
  EXPECT_EQ(plat::board_receiver_reg(1, 0x88), 0x0A);
  auto w = Writes();
  ASSERT_EQ(w.size(), 1u);  // no page write before the register's
  EXPECT_EQ(w[0].reg, 0x88);
  EXPECT_EQ(Pr2000ReadCurrentPage(0x88, nullptr), -1);
}

TEST_F(Pr2000Test, LockCheckAndReset) {
  plat::board_receiver_set_lock(true);
  ASSERT_EQ(CheckPr2000Lock(), 0);
  EXPECT_EQ(plat::board_receiver_reg(0, 0x86), 0x20);
  EXPECT_EQ(plat::board_receiver_reg(0, 0x90), 0xBF);
  ASSERT_EQ(ResetPr2000(), 0);
  auto w = Writes();
  // The log was not cleared after the lock check, so the reset is judged by its last two writes.
  // The size is asserted first because size() - 2 would wrap round on a shorter log.
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2].reg, 0xF8);
  EXPECT_EQ(w[w.size() - 2].value, 0x7F);
  EXPECT_EQ(w.back().value, 0x00);
}

TEST_F(Pr2000Test, MissingChipIsAnErrorNotData) {
  plat::board_set_device_present("/dev/i2c-1", false);
  EXPECT_EQ(Pr2000ReadByte(0x00), PR2000_READ_ERROR);
  uint8_t v = 0;
  EXPECT_NE(ReadPr2000Reg(0, 0x00, &v), 0);
  EXPECT_NE(InitPr2000(), 0);
  // With the device back, the read below works without another InitPr2000, so the failed calls
  // leave no lasting error behind.
  plat::board_set_device_present("/dev/i2c-1", true);
  plat::board_receiver_set_format(3, 25, 0);
  EXPECT_EQ(Pr2000ReadByte(0x00) & 0x0F, 0x0B);  // locked, 1920x1080
}
