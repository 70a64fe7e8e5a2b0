// Field checks of the configuration blocks on load: each owner's defaults pass, impossible
// contents fail, a failing block reads as zeros (its owner installs defaults) and a file that
// failed never replaces a good backup.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/util.h"
#include "oplog/oplog.h"
#include "peripherals/diagdump.h"
#include "peripherals/iio.h"
#include "supervisor/config_blocks.h"
#include "support/test_root.h"
#include "telemetry/mqttrt.h"
#include "ui/mqttui.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tries the field checks of the blocks in two ways: directly, on default blocks with one field
// spoiled, and through a whole configuration file that is damaged and loaded again. The fixture
// installs the checks, then brings the file and its backup to the same good contents. Its tests
// damage the file and follow what the load and the saves after it do to the blocks, the
// invalid-block mask and the backup, which may be replaced only once a load has found no fault.
Bytes UiDefaults() {
  Bytes b(MQTTUI_CFG_SIZE);
  MQTTUICfg c;
  MQTTUI_DefaultConfig(c);
  MQTTUI_EncodeConfig(c, b.data());
  return b;
}
Bytes RtDefaults() {
  Bytes b(204);
  MQTTRTCfg c;
  MQTTRT_DefaultConfig(c);
  MQTTRT_EncodeConfig(c, b.data());
  return b;
}
Bytes DdDefaults() {
  Bytes b(DD_CFG_SIZE);
  DDCfgData c;
  DiagDump_DefaultConfig(c);
  DiagDump_EncodeConfig(c, b.data());
  return b;
}
// As the sensor thread writes them (its own default setter also saves the file).
Bytes IioDefaults() { return {0x02, 0x01, 0x01, 0x01, 0x1E, 0x00, 0xE8, 0x03}; }
Bytes OpLogDefaults() {
  Bytes b(OPLOG_CFG_SIZE);
  OpLogConfig c;
  OpLog_DefaultConfig(c);
  OpLog_EncodeConfig(c, b.data());
  return b;
}

TEST(ConfigBlocks, DefaultsPassAndImpossibleContentsFail) {
  struct Case {
    const char* what;
    Bytes (*defaults)();
    bool (*check)(const uint8_t*, size_t);
    // Changes one field of a default block, so a failed check can be put down to that field. An
    // empty function skips this step.
    std::function<void(Bytes&)> spoil;  // nullptr: the defaults themselves
    bool ok;
  } cases[] = {
      {"UI defaults", UiDefaults, CFGBLOCKS_CheckMqttUi, nullptr, true},
      {"UI QoS 65535", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { bytes::PutLE16(&b[134], 65535); }, false},
      {"UI QoS 2", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { bytes::PutLE16(&b[134], 2); }, true},
      {"UI host unterminated", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { std::memset(&b[0], 'h', 128); }, false},
      {"UI host empty", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { b[0] = 0; }, false},
      {"UI port 0", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { bytes::PutLE16(&b[128], 0); }, false},
      {"UI protocol 3", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { bytes::PutLE16(&b[130], 3); }, false},
      {"UI retain 2", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { b[136] = 2; }, false},
      {"UI topic unterminated", UiDefaults, CFGBLOCKS_CheckMqttUi, [](Bytes& b) { std::memset(&b[137], 't', 65); }, false},
      {"RT defaults", RtDefaults, CFGBLOCKS_CheckMqttRt, nullptr, true},
      {"RT period 0", RtDefaults, CFGBLOCKS_CheckMqttRt, [](Bytes& b) { bytes::PutLE16(&b[132], 0); }, false},
      {"RT QoS 7", RtDefaults, CFGBLOCKS_CheckMqttRt, [](Bytes& b) { bytes::PutLE16(&b[134], 7); }, false},
      {"RT topic unterminated", RtDefaults, CFGBLOCKS_CheckMqttRt, [](Bytes& b) { std::memset(&b[137], 't', 64); }, false},
      {"dump defaults", DdDefaults, CFGBLOCKS_CheckDiagDump, nullptr, true},
      {"dump mode 3", DdDefaults, CFGBLOCKS_CheckDiagDump, [](Bytes& b) { bytes::PutLE16(&b[0], 3); }, false},
      {"dump path unterminated", DdDefaults, CFGBLOCKS_CheckDiagDump, [](Bytes& b) { std::memset(&b[14], 'p', 256); }, false},
      {"IIO defaults", IioDefaults, CFGBLOCKS_CheckIio, nullptr, true},
      {"IIO no samples", IioDefaults, CFGBLOCKS_CheckIio, [](Bytes& b) { bytes::PutLE16(&b[4], 0); }, false},
      {"IIO barometer rate 7", IioDefaults, CFGBLOCKS_CheckIio, [](Bytes& b) { b[0] = 7; }, false},
      {"IIO gyro scale 4", IioDefaults, CFGBLOCKS_CheckIio, [](Bytes& b) { b[3] = 4; }, true},
      {"log defaults", OpLogDefaults, CFGBLOCKS_CheckOpLog, nullptr, true},
      {"log 10 lines", OpLogDefaults, CFGBLOCKS_CheckOpLog, [](Bytes& b) { bytes::PutLE64(&b[0], 10); }, false},
      {"log verbosity 9", OpLogDefaults, CFGBLOCKS_CheckOpLog, [](Bytes& b) { bytes::PutLE16(&b[520], 9); }, false},
      {"log path unterminated", OpLogDefaults, CFGBLOCKS_CheckOpLog, [](Bytes& b) { std::memset(&b[264], 'l', 256); }, false},
  };
  for (const Case& c : cases) {
    Bytes b = c.defaults();
    if (c.spoil) c.spoil(b);
    EXPECT_EQ(c.check(b.data(), b.size()), c.ok) << c.what;
    // The zeros matter most: a block that fails on load is handed out as zeros, so they must not
    // pass as a real configuration.
    Bytes ff(b.size(), 0xFF), zero(b.size(), 0);
    EXPECT_FALSE(c.check(ff.data(), ff.size())) << c.what << ": all 0xFF";
    EXPECT_FALSE(c.check(zero.data(), zero.size())) << c.what << ": all zero";
  }
}

class ConfigLoadChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANTHCFG_ResetForTest();
    // The checks have to be in place before the load below, which is what applies them.
    CFGBLOCKS_Install();
    // A good generation on disk, and the same as the backup.
    Put(ZANTHCFG_BLK_MQTTUI, UiDefaults());
    Put(ZANTHCFG_BLK_MQTTRT, RtDefaults());
    Put(ZANTHCFG_BLK_DIAGDUMP, DdDefaults());
    Put(ZANTHCFG_BLK_IIO, IioDefaults());
    Put(ZANTHCFG_BLK_OPLOG, OpLogDefaults());
    // The first save writes the file and the load accepts it as good; the second save then moves
    // that file to the backup and writes the same contents again. File and backup are equal from
    // here on.
    ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
    ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
    ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
    good = File();
    ASSERT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.bak") == good);
  }
  void TearDown() override {
    // The checks and the loaded configuration belong to the process, so they are taken out for the
    // tests that follow.
    for (uint16_t id : {2, 3, 6, 7, 8}) ZANTHCFG_SetBlockCheck(id, nullptr);
    ZANTHCFG_ResetForTest();
  }
  // The last argument 0 changes memory only; 1 also saves the file. A failed ASSERT in here leaves
  // Put but not its caller.
  static void Put(uint16_t id, const Bytes& b) { ASSERT_EQ(ZANTHCFG_UpdateSubData(id, b.data(), b.size(), 0), 0); }
  static Bytes Get(uint16_t id) {
    Bytes b(ZANTHCFG_BlockSize(id));
    EXPECT_EQ(ZANTHCFG_GetSubData(id, b.data(), b.size(), nullptr), 0);
    return b;
  }
  std::string File() const { return root.ReadFile("/opt/QMB/Config/ZANTHCfg.dat"); }
  // Rewrites the file with a new data area under a valid header and check value.
  void WriteArea(const std::function<void(uint8_t* area)>& edit) {
    std::string f = File();
    auto* image = reinterpret_cast<uint8_t*>(f.data());
    edit(image + ZANTHCFG_HEADER_SIZE);
    // The value at offset 40 covers the data area alone and has to be computed after the edit.
    // Without it the load would reject the whole file, and the checks of the single blocks would
    // never be reached.
    bytes::PutLE64(image + 40, CRC32_CalcBuf(0xFFFFFFFFu, image + ZANTHCFG_HEADER_SIZE, ZANTHCFG_DATA_SIZE));
    ASSERT_EQ(ZANTHCFG_ValidateImage(image, f.size()), 0);
    root.WriteFile("/opt/QMB/Config/ZANTHCfg.dat", f);
  }

  testsupport::TempRoot root;
  std::string good;
};

TEST_F(ConfigLoadChecks, BadUiBlockIsZeroedAndTheFileNeverBecomesTheBackup) {
  WriteArea([](uint8_t* area) {
    // 9264 counts from the start of the file; area begins behind the 48 bytes of the header, so
    // the block lies at 9216 within it.
    uint8_t* ui = area + (9264 - 48);
    std::memset(ui, 'h', 128);  // host name without its end
    bytes::PutLE16(ui + 134, 65535);
  });
  const std::string bad = File();
  // A bad block does not fail the load: it returns 0, sets the block's bit in the mask and leaves
  // zeros in its place.
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  EXPECT_EQ(ZANTHCFG_InvalidBlocks(), 1u << ZANTHCFG_BLK_MQTTUI);
  EXPECT_EQ(Get(ZANTHCFG_BLK_MQTTUI), Bytes(MQTTUI_CFG_SIZE, 0));
  EXPECT_EQ(Get(ZANTHCFG_BLK_MQTTRT), RtDefaults()) << "the good blocks stay";
  // The owner's default save writes a new file but keeps the backup.
  Bytes ui = UiDefaults();
  ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, ui.data(), ui.size(), 1), 0);
  EXPECT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.bak") == good);
  EXPECT_NE(File(), bad);
  // Later repairs of the same run keep it too (the start-up writes one default block after
  // the other).
  ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
  EXPECT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.bak") == good);
  // After a clean load the generations rotate as usual.
  const std::string repaired = File();
  // A load without a fault ends the hold on the backup, so the next save moves the repaired file
  // there.
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  EXPECT_EQ(ZANTHCFG_InvalidBlocks(), 0u);
  ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
  EXPECT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.bak") == repaired);
}

TEST_F(ConfigLoadChecks, AllOnesAreaFailsEveryCheckedBlock) {
  WriteArea([](uint8_t* area) { std::memset(area, 0xFF, ZANTHCFG_DATA_SIZE); });
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  // One bit for each checked block: 4 + 8 + 64 + 128 + 256 = 460. A block without a check sets no
  // bit, whatever its bytes.
  EXPECT_EQ(ZANTHCFG_InvalidBlocks(), (1u << 2) | (1u << 3) | (1u << 6) | (1u << 7) | (1u << 8));
  for (uint16_t id : {2, 3, 6, 7, 8}) EXPECT_EQ(Get(id), Bytes(ZANTHCFG_BlockSize(id), 0)) << id;
  // Two saves, because with the usual rotation the first would move the damaged file to the backup
  // and the second the file just written.
  ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
  ASSERT_EQ(ZANTHCFG_SaveConfig(), 0);
  EXPECT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.bak") == good);
}

// Found by fuzzing: a file of another format version (or none that loads) is no generation to
// keep either; the start-up's default saves after it leave the backup alone.
TEST_F(ConfigLoadChecks, FailedLoadHoldsTheBackupThroughTheDefaultSaves) {
  std::string f = File();
  // The header lies outside the check value, so only the version is wrong and the load ends with
  // that error.
  bytes::PutLE16(reinterpret_cast<uint8_t*>(f.data()) + 18, 0xFFFF);
  root.WriteFile("/opt/QMB/Config/ZANTHCfg.dat", f);
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), ZANTHCFG_ERR_VERSION);
  // Each pass saves, and each save could rotate; the hold has to last through all of them, not
  // just the first.
  for (int i = 0; i < 3; ++i) {
    Bytes ui = UiDefaults();
    ASSERT_EQ(ZANTHCFG_UpdateSubData(ZANTHCFG_BLK_MQTTUI, ui.data(), ui.size(), 1), 0);
  }
  EXPECT_TRUE(root.ReadFile("/opt/QMB/Config/ZANTHCfg.bak") == good);
  ASSERT_EQ(ZANTHCFG_LoadConfig(1), 0);
  EXPECT_EQ(ZANTHCFG_InvalidBlocks(), 0u);
}

}  // namespace
