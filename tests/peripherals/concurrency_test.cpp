// The peripheral threads run while the command-protocol and operator threads query and
// change them: no data race, no torn hand-over, and a clean stop on request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/config.h"
#include "peripherals/diagdump.h"
#include "peripherals/gps.h"
#include "peripherals/iio.h"
#include "support/test_root.h"
#include "test_util.h"

namespace {

using periphtest::CaptureClient;

// The lambda captures this, so the object has to stay at one address while the handler runs. Going
// out of scope calls Stop, so the handler has returned before entry is destroyed.
struct RunningThread {
  RunningThread(ThreadFunction fn, uint16_t idx, const char* name) {
    entry.wThreadIdx = idx;
    entry.pszThreadName = name;
    thread = std::thread([this, fn] { fn(&entry); });
  }
  ~RunningThread() { Stop(); }
  // Returns once wWdf has reached 3, proof that the handler is running. There is no time limit: a
  // handler that never raises it hangs the test.
  void WaitRunning() {
    while (entry.wWdf.load() < 3) std::this_thread::yield();
  }
  // A second call returns early because a joined thread is no longer joinable. The request must be
  // stored before join, which blocks until the handler returns, and wState is final only after
  // that.
  void Stop() {
    if (!thread.joinable()) return;
    entry.wReqCmd.store(THREAD_REQ_TERMINATE);
    thread.join();
    EXPECT_EQ(entry.wState.load(), THREAD_TERMINATED);
  }
  ThreadEntry entry;
  std::thread thread;
};

void NoSleep(int) {}
void NoSettle() {}

TEST(PeriphConcurrency, IioServiceWhileSampling) {
  testsupport::TempRoot root;
  ZANTHCFG_ResetForTest();
  IIO_SetSettleHook(NoSettle);
  const std::string dev = "/sys/bus/iio/devices/iio:device";
  root.WriteFile(dev + "0/name", "lsm6ds3h_accel\n");
  for (const char* a : {"in_accel_x_raw", "in_accel_y_raw", "in_accel_z_raw"}) root.WriteFile(dev + "0/" + a, "5\n");
  root.WriteFile(dev + "1/name", "lps22hh\n");
  root.WriteFile(dev + "1/in_temp_raw", "2534\n");
  root.WriteFile(dev + "1/in_pressure_raw", "4149248\n");
  {
    RunningThread t(IIO_HandlerThread, 7, "IIO");
    t.WaitRunning();
    CaptureClient c;
    for (int i = 0; i < 300; ++i) {
      CCP_SvcIIOCmd(c, i % 3 == 0 ? "A,C" : (i % 3 == 1 ? "A,E" : ""));
      double x = 0;
      IIO_GetAccel(&x, nullptr, nullptr);
      (void)IIO_GetTemp();
    }
    while (IIO_GetTemp() == 0.0) std::this_thread::yield();
    // The raw value 2534 reads as 25.34. The loop above waits for the first nonzero temperature,
    // since the commands may finish before the sensor has been sampled.
    EXPECT_DOUBLE_EQ(IIO_GetTemp(), 25.34);
  }
  // The hook changes only after the inner block has joined the handler, so no thread is using it.
  IIO_SetSettleHook(nullptr);
}

// Each read changes the valve word, so variable-rate logging finds a change at every sample. The
// mask makes the pattern repeat after 256 reads.
class CountingHardware : public DiagDumpHardware {
 public:
  void Read(DiagDumpSample& s) override {
    s.bValvesValid = true;
    s.dwValves = n_.fetch_add(1) & 0xFF;
    s.wPressure[5] = 9000;
  }

 private:
  std::atomic<uint64_t> n_{0};
};

TEST(PeriphConcurrency, DiagDumpSettingsChangeWhileLogging) {
  testsupport::TempRoot root;
  ZANTHCFG_ResetForTest();
  CountingHardware hw;
  DiagDump_SetHardware(&hw);
  {
    RunningThread t(DiagDump_HandlerThread, 4, "DIAGDUMP");
    t.WaitRunning();
    CaptureClient c;
    // Plays the operator: modes 0, 1 and 2 in turn, competing with the service commands below.
    std::thread ui([] {
      for (int i = 0; i < 200; ++i) DiagDump_SetMode(static_cast<uint16_t>(i % 3), 10, 100);
    });
    for (int i = 0; i < 100; ++i) {
      DiagDump_SvcCmd(c, i % 2 ? "V,10,50,T,M" : "F,10,R,V");
      DiagDump_SvcCmd(c, "N");
      DiagDump_SvcCmd(c, "");
      DiagDump_SvcCmd(c, "Z");
      (void)DiagDump_GetStatus();
    }
    ui.join();
    // Sent after the operator thread has ended, so fixed-rate is the last mode requested and the
    // wait for three lines can finish.
    DiagDump_SvcCmd(c, "F,10");
    while (DiagDump_GetStatus().qwLines < 3) std::this_thread::yield();
  }
  DiagDump_SetHardware(nullptr);
  // Every file written under all that churn still has one column count throughout.
  for (const auto& e : std::filesystem::directory_iterator(root.Real("/opt/QMB/DumpFiles"))) {
    std::string text = root.ReadFile("/opt/QMB/DumpFiles/" + e.path().filename().string());
    size_t start = 0;
    // Minus one means no line has been counted yet; the first line of each file sets the number of
    // commas for the rest.
    long fields = -1;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      long n = std::count(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end), ',');
      if (fields < 0) fields = n;
      EXPECT_EQ(n, fields) << e.path();
      start = end + 2;
    }
  }
}

TEST(PeriphConcurrency, GpsServiceWhileReceiving) {
  testsupport::TempRoot root;
  GPS_SetSleepForTest(NoSleep);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  root.MakeDir("/dev");
  // The driver opens the slave side of the pseudo-terminal under its usual port name, while the
  // test writes sentences into the master side.
  std::filesystem::create_symlink(::ptsname(master), root.Real("/dev/ttymxc2"));
  GPS_SetPort(nullptr, 9600);
  {
    RunningThread t(GPS_HandlerThread, 6, "GPS");
    t.WaitRunning();
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const char* lines[] = {"$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*59\r\n",
                             "$GPGSV,1,1,05,01,40,083,46*40\r\n"};
      for (int i = 0; !done.load(); ++i) {
        const char* l = lines[i % 2];
        if (::write(master, l, std::strlen(l)) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    CaptureClient c;
    while (GPS_GetCounter(GPS_CNT_GNGGA) < 20) {
      for (const char* cmd : {"", "S", "D", "L", "M", "M,3,R", "R"}) CCP_SvcGPSCmd(c, cmd);
    }
    CCP_SvcGPSCmd(c, "D,C");
    // The writer is joined while the handler still reads the port; with no reader, a write could
    // block on a full terminal buffer.
    done.store(true);
    writer.join();
  }
  ::close(master);
  GPS_SetSleepForTest(nullptr);
}

}  // namespace
