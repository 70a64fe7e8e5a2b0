// The amd64 package of this build tree (made by make_packages.sh before these tests): its
// contents, lintian, the units, the restart back-off, and a whole life in a throw-away root:
// install with the maintainer scripts, the units' ExecStart lines run there, upgrade, removal
// and purge.
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/test_root.h"
#include "zanth_version.h"

namespace {

using namespace std::chrono_literals;

const std::string kPkgDir = ZANTH_PKG_DIR;
const std::string kVersion = ZANTH_VERSION_FULL;
const std::string kDeb = kPkgDir + "/zanthctrl_" + kVersion + "_amd64.deb";
const std::string kUpgradeDeb = kPkgDir + "/zanthctrl_" + kVersion + "+upgrade_amd64.deb";

// Runs a command line of the test's own making; its output (stdout and stderr) and exit code.
std::string Sh(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    if (rc) *rc = -1;
    return out;
  }
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Stat {
  bool exists = false;
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::string link;
};

Stat StatOf(const std::string& path) {
  Stat s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  if (S_ISLNK(st.st_mode)) {
    char buf[512];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) s.link.assign(buf, static_cast<size_t>(n));
  }
  return s;
}

// "ExecStart=" of a unit file, the program and its arguments.
std::vector<std::string> ExecStart(const std::string& unitText) {
  std::smatch m;
  std::vector<std::string> argv;
  if (!std::regex_search(unitText, m, std::regex("\nExecStart=([^\n]+)"))) return argv;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) argv.push_back(w);
  return argv;
}

// Files of the package: path -> "d 0755" / "- 0644" / "l"; every one is root-owned.
std::map<std::string, std::string> Listing(const std::string& deb) {
  std::map<std::string, std::string> out;
  std::istringstream lines(Sh("dpkg-deb -c " + deb));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string perms, owner, size, date, time, path;
    f >> perms >> owner >> size >> date >> time >> path;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.rfind("./", 0) == 0) path = path.substr(1);
    EXPECT_EQ(owner, "root/root") << path;
    const char* bits = perms.c_str() + 1;
    int mode = 0;
    for (int i = 0; i < 9; ++i) mode = mode * 2 + (bits[i] != '-');
    char text[16];
    std::snprintf(text, sizeof text, "%c %04o", perms[0], mode);
    out[path] = perms[0] == 'l' ? "l" : text;
  }
  return out;
}

TEST(Package, HoldsTheProgramsUnitsBrokerFilesAndPageWithTheirModes) {
  ASSERT_TRUE(StatOf(kDeb).exists) << kDeb;
  auto files = Listing(kDeb);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/usr/sbin/ZANTHCtrl", "- 0755"},
      {"/usr/bin/zanth-ccp", "- 0755"},
      {"/usr/lib/zanthctrl/restart-backoff", "- 0755"},
      {"/lib/systemd/system/zanthctrl.service", "- 0644"},
      {"/lib/systemd/system/zanthctrl-broker.service", "- 0644"},
      {"/etc/zanthctrl/mosquitto-board.conf", "- 0644"},
      {"/etc/zanthctrl/mosquitto-board.acl", "- 0644"},
      {"/usr/share/zanthctrl/web", "d 0755"},
      {"/usr/share/zanthctrl/web/index.html", "- 0644"},
      {"/usr/share/zanthctrl/web/js/app.js", "- 0644"},
      {"/usr/share/doc/zanthctrl/copyright", "- 0644"},
      {"/usr/share/doc/zanthctrl/changelog.gz", "- 0644"},
  };
  for (const auto& [path, mode] : expected) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(files.count(path));
    EXPECT_EQ(files[path], mode);
  }
  // Board data is made by the maintainer scripts, never shipped: an upgrade cannot overwrite it.
  for (const auto& [path, mode] : files) EXPECT_EQ(path.rfind("/opt", 0), std::string::npos) << path;

  const std::string info = Sh("dpkg-deb -f " + kDeb + " Package Version Architecture Depends");
  EXPECT_NE(info.find("Package: zanthctrl\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Version: " + kVersion + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Architecture: amd64\n"), std::string::npos) << info;
  for (const char* dep : {"libmosquitto1", "libcjson1", "libc6", "mosquitto (>= 2.0)"})
    EXPECT_NE(info.find(dep), std::string::npos) << dep << " in " << info;
  // The package version and the identity record's revision are one value.
  EXPECT_EQ(kVersion.substr(kVersion.find('.') + 1, 2), ZANTH_SW_REVISION);

  const std::string control = Sh("dpkg-deb -I " + kDeb);
  for (const char* script : {"postinst", "prerm", "postrm"})
    EXPECT_TRUE(std::regex_search(control, std::regex(std::string("lines +\\* +") + script))) << script << control;
  // The broker files are the source tree's, byte for byte, and dpkg keeps local changes to them.
  const std::string conffiles = Sh("dpkg-deb --ctrl-tarfile " + kDeb + " | tar -xO ./conffiles");
  std::istringstream names(Sh("cd " ZANTH_SRC_DIR "/config && ls mosquitto-board.conf mosquitto-board*.acl"));
  int count = 0;
  for (std::string name; std::getline(names, name); ++count) {
    SCOPED_TRACE(name);
    EXPECT_NE(conffiles.find("/etc/zanthctrl/" + name + "\n"), std::string::npos) << conffiles;
    EXPECT_EQ(files["/etc/zanthctrl/" + name], "- 0644");
    EXPECT_EQ(Sh("dpkg-deb --fsys-tarfile " + kDeb + " | tar -xO ./etc/zanthctrl/" + name),
              Slurp(std::string(ZANTH_SRC_DIR) + "/config/" + name));
  }
  EXPECT_GE(count, 2);
}

TEST(Package, LintianReportsNoErrors) {
  if (std::system("command -v lintian >/dev/null") != 0) GTEST_SKIP() << "lintian not installed (scripts/deps.sh)";
  int rc = 0;
  std::string out = Sh("lintian --allow-root --tag-display-limit 0 " + kDeb, &rc);
  EXPECT_EQ(out.find("\nE: "), std::string::npos) << out;
  EXPECT_NE(out.rfind("E: ", 0), 0u) << out;
  EXPECT_EQ(rc, 0) << out;
}

class Extracted : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root.path().c_str(), 0755);
    ASSERT_EQ(std::system(("dpkg-deb -x " + kDeb + " " + root.path()).c_str()), 0);
  }
  testsupport::TempRoot root;
};

TEST_F(Extracted, UnitsPassSystemdVerification) {
  if (std::system("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "systemd-analyze not installed";
  // The units as installed, their own programs looked up in this root.
  const std::string dir = root.path() + "/verify";
  ::mkdir(dir.c_str(), 0755);
  for (const char* unit : {"zanthctrl.service", "zanthctrl-broker.service"}) {
    std::string text = Slurp(root.path() + "/lib/systemd/system/" + unit);
    text = std::regex_replace(text, std::regex("=/usr/(sbin/ZANTHCtrl|lib/zanthctrl/)"), "=" + root.path() + "/usr/$1");
    Spit(dir + "/" + unit, text);
  }
  int rc = 0;
  std::string out = Sh("systemd-analyze verify --man=no " + dir + "/zanthctrl.service " + dir +
                            "/zanthctrl-broker.service",
                        &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");

  const std::string ctrl = Slurp(root.path() + "/lib/systemd/system/zanthctrl.service");
  for (const char* line : {"Requires=zanthctrl-broker.service", "After=zanthctrl-broker.service", "Type=notify",
                           "WatchdogSec=", "Restart=on-failure", "ExecStartPre=/usr/lib/zanthctrl/restart-backoff wait",
                           "ExecStopPost=/usr/lib/zanthctrl/restart-backoff record"})
    EXPECT_NE(ctrl.find(line), std::string::npos) << line;
  EXPECT_EQ(ExecStart(Slurp(root.path() + "/lib/systemd/system/zanthctrl-broker.service")),
            (std::vector<std::string>{"/usr/sbin/mosquitto", "-c", "/etc/zanthctrl/mosquitto-board.conf"}));
}

TEST_F(Extracted, RestartPauseDoublesOnFailuresAndStartsOverAfterACleanStop) {
  const std::string tool = root.path() + "/usr/lib/zanthctrl/restart-backoff";
  const std::string env = "ZANTH_BACKOFF_STATE=" + root.path() + "/run/backoff ZANTH_BACKOFF_SLEEP=echo ";
  auto wait = [&] {
    std::string out = Sh(env + tool + " wait");
    // The pause itself is the last line (the stand-in sleep prints it).
    std::smatch m;
    return std::regex_search(out, m, std::regex("(^|\n)([0-9]+)\n$")) ? std::stoi(m[2]) : 0;
  };
  auto record = [&](const std::string& result) { Sh("SERVICE_RESULT=" + result + " " + env + tool + " record"); };
  EXPECT_EQ(wait(), 0);  // first start
  const std::vector<std::pair<std::string, int>> runs = {
      {"exit-code", 2}, {"signal", 4}, {"watchdog", 8}, {"core-dump", 16}, {"exit-code", 32},
      {"exit-code", 60}, {"exit-code", 60}, {"success", 0}, {"timeout", 2}};
  for (const auto& [result, pause] : runs) {
    SCOPED_TRACE(result);
    record(result);
    EXPECT_EQ(wait(), pause);
  }
  // A run that lasted ten minutes was healthy: its failure gets the shortest pause.
  record("exit-code");
  Spit(root.path() + "/run/backoff", "5 " + std::to_string(::time(nullptr) - 700) + "\n");
  record("signal");
  EXPECT_EQ(wait(), 2);
  // A damaged state file counts as no failures.
  Spit(root.path() + "/run/backoff", "garbage here\n");
  EXPECT_EQ(wait(), 0);
  int rc = 0;
  Sh(env + tool + " bogus", &rc);
  EXPECT_EQ(rc, 2);
}

// A throw-away root with its own dpkg database and user database; dpkg runs the maintainer
// scripts against it (DPKG_ROOT) without a chroot.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (owners set by the maintainer scripts)";
    ::chmod(root.path().c_str(), 0755);  // the broker reads its files here after dropping root
    for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers", "/etc"})
      root.MakeDir(d);
    root.WriteFile("/var/lib/dpkg/status", "");
    root.WriteFile("/var/lib/dpkg/available", "");
    // The broker account as the host has it (the broker run below drops to it).
    const passwd* pw = ::getpwnam("mosquitto");
    const group* gr = ::getgrnam("mosquitto");
    brokerUid = pw ? pw->pw_uid : 4242;
    brokerGid = gr ? gr->gr_gid : 4242;
    hostHasBroker = pw && gr && std::system("test -x /usr/sbin/mosquitto && command -v mosquitto_passwd >/dev/null") == 0;
    if (!hostHasBroker) GTEST_SKIP() << "needs mosquitto and mosquitto_passwd (scripts/deps.sh)";
    root.WriteFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nmosquitto:x:" + std::to_string(brokerUid) + ":" +
                                      std::to_string(brokerGid) + "::/var/lib/mosquitto:/usr/sbin/nologin\n");
    root.WriteFile("/etc/group", "root:x:0:\nmosquitto:x:" + std::to_string(brokerGid) + ":\n");
  }

  std::string Dpkg(const std::string& args, int* rc) {
    return Sh("dpkg --root=" + root.path() + " --force-script-chrootless --force-depends --log=/dev/null " + args, rc);
  }

  void ExpectBoardTree() {
    const std::string r = root.path();
    struct Want {
      const char* path;
      mode_t mode;
      uid_t uid;
      gid_t gid;
    };
    const std::vector<Want> want = {
        {"/opt/QMB", S_IFDIR | 0755, 0, 0},
        {"/opt/QMB/Config", S_IFDIR | 0750, 0, brokerGid},
        {"/opt/QMB/Logs", S_IFDIR | 0755, 0, 0},
        {"/opt/QMB/DumpFiles", S_IFDIR | 0755, 0, 0},
        {"/opt/QMB/Results", S_IFDIR | 0755, 0, 0},
        {"/opt/QMB/Config/MQTTUI_Broker.cred", S_IFREG | 0600, 0, 0},
    };
    for (const Want& w : want) {
      SCOPED_TRACE(w.path);
      Stat s = StatOf(r + w.path);
      ASSERT_TRUE(s.exists);
      EXPECT_EQ(s.mode, w.mode) << std::oct << s.mode;
      EXPECT_EQ(s.uid, w.uid);
      EXPECT_EQ(s.gid, w.gid);
    }
    // Every file the broker configuration names exists: password files only the broker reads,
    // ACLs linked to the packaged ones, the page linked to the packaged page.
    const std::string conf = root.ReadFile("/etc/zanthctrl/mosquitto-board.conf");
    for (const std::string& f : Named(conf, "password_file")) {
      SCOPED_TRACE(f);
      Stat s = StatOf(r + f);
      EXPECT_EQ(s.mode, S_IFREG | 0600) << std::oct << s.mode;
      EXPECT_EQ(s.uid, brokerUid);
      EXPECT_EQ(s.gid, brokerGid);
    }
    for (const std::string& f : Named(conf, "acl_file")) {
      SCOPED_TRACE(f);
      const std::string link = StatOf(r + f).link;
      EXPECT_EQ(link.rfind("/etc/zanthctrl/mosquitto-board", 0), 0u) << link;
      EXPECT_TRUE(root.Exists(link));
    }
    ASSERT_FALSE(Named(conf, "acl_file").empty());
    EXPECT_EQ(StatOf(r + "/opt/QMB/web").link, "/usr/share/zanthctrl/web");
    for (const char* unit : {"zanthctrl.service", "zanthctrl-broker.service"})
      EXPECT_EQ(StatOf(r + "/etc/systemd/system/multi-user.target.wants/" + unit).link,
                std::string("/lib/systemd/system/") + unit);
  }

  // Board paths after a keyword of the broker configuration ("password_file", "acl_file").
  static std::vector<std::string> Named(const std::string& conf, const std::string& key) {
    std::vector<std::string> out;
    std::regex re("(^|\n)[ \t]*" + key + "[ \t]+(/[^\\s]+)");
    for (std::sregex_iterator it(conf.begin(), conf.end(), re), end; it != end; ++it)
      if (std::find(out.begin(), out.end(), (*it)[2].str()) == out.end()) out.push_back((*it)[2].str());
    return out;
  }

  // The password file holding the controller's account, "" when none or several do.
  std::string CtrlPasswordFile() {
    std::string found;
    for (const std::string& f : Named(root.ReadFile("/etc/zanthctrl/mosquitto-board.conf"), "password_file")) {
      if (root.ReadFile(f).find("zanthctrl:$") == std::string::npos) continue;
      if (!found.empty()) return "";
      found = f;
    }
    return found;
  }

  std::string Cred(const std::string& key) {
    std::smatch m;
    std::string text = root.ReadFile("/opt/QMB/Config/MQTTUI_Broker.cred");
    return std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)")) ? m[2].str() : std::string();
  }

  testsupport::TempRoot root;
  uid_t brokerUid = 0;
  gid_t brokerGid = 0;
  bool hostHasBroker = false;
};

TEST_F(InstallTest, InstallRunUpgradeRemoveAndPurgeKeepWhatTheyMust) {
  const std::string r = root.path();
  int rc = 0;
  std::string out = Dpkg("-i " + kDeb, &rc);
  ASSERT_EQ(rc, 0) << out;
  ExpectBoardTree();
  EXPECT_EQ(Cred("username"), "zanthctrl");
  const std::string password = Cred("password");
  EXPECT_GE(password.size(), 24u);
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9_-]+")));
  const std::string ctrlPasswd = CtrlPasswordFile();
  ASSERT_NE(ctrlPasswd, "") << "the controller's account in exactly one password file";

  // The broker unit's ExecStart with the packaged configuration, moved into this root and onto
  // free ports; then the controller unit's ExecStart in simulation against it.
  const uint16_t ccpPort = testsupport::FreePort(SOCK_DGRAM), simPort = testsupport::FreePort(SOCK_DGRAM);
  std::vector<std::string> broker = ExecStart(root.ReadFile("/lib/systemd/system/zanthctrl-broker.service"));
  ASSERT_EQ(broker.size(), 3u);
  std::string conf = root.ReadFile(broker[2]);
  for (const std::string& acl : Named(conf, "acl_file"))  // the links point at the real root's /etc
    conf = std::regex_replace(conf, std::regex(" " + acl + "\n"), " " + r + StatOf(r + acl).link + "\n");
  conf = std::regex_replace(conf, std::regex(" /opt/QMB/web\n"), " " + r + "/usr/share/zanthctrl/web\n");
  conf = std::regex_replace(conf, std::regex(" /opt/QMB/"), " " + r + "/opt/QMB/");
  // Every listener on a free loopback port; the controller's is the one on 1883.
  std::map<std::string, uint16_t> ports;
  std::string moved;
  std::istringstream confLines(conf);
  for (std::string line; std::getline(confLines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("listener ([0-9]+)( .*)?"))) {
      ports[m[1]] = testsupport::FreePort(SOCK_STREAM);
      line = "listener " + std::to_string(ports[m[1]]) + " 127.0.0.1";
    }
    moved += line + "\n";
  }
  conf = moved + "log_dest stdout\nlog_type all\n";
  ASSERT_TRUE(ports.count("1883")) << conf;
  const uint16_t mqttPort = ports["1883"];
  root.WriteFile("/broker-test.conf", conf);
  testsupport::ChildProcess mosq;
  mosq.Start({broker[0], "-c", r + "/broker-test.conf"}, {}, r + "/broker.out");
  auto waitFor = [](const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { int s = testsupport::ConnectTcp(mqttPort); if (s >= 0) ::close(s); return s >= 0; }, 10s))
      << root.ReadFile("/broker.out");

  std::vector<std::string> ctrlArgv = ExecStart(root.ReadFile("/lib/systemd/system/zanthctrl.service"));
  ASSERT_EQ(ctrlArgv, std::vector<std::string>{"/usr/sbin/ZANTHCtrl"});
  // The service manager's notify socket, as systemd hands it to a Type=notify unit.
  const std::string notifyPath = r + "/notify";
  const int notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un na{};
  na.sun_family = AF_UNIX;
  std::snprintf(na.sun_path, sizeof na.sun_path, "%s", notifyPath.c_str());
  ASSERT_EQ(::bind(notifyFd, reinterpret_cast<sockaddr*>(&na), sizeof na), 0);
  timeval tv{5, 0};
  ::setsockopt(notifyFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto notified = [&] {
    char buf[128];
    ssize_t n = ::recv(notifyFd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  testsupport::ChildProcess ctrl;
  ctrl.Start({r + ctrlArgv[0], "-S"},
             {"NOTIFY_SOCKET=" + notifyPath, "ZANTH_ROOT=" + r, "ZANTH_MQTT_PORT=" + std::to_string(mqttPort), "ZANTH_CCP_PORT=" + std::to_string(ccpPort),
              "ZANTH_SIM_PORT=" + std::to_string(simPort)},
             r + "/ctrl.out");
  // The service tool answers with the identity record's software revision: the package's version.
  const std::string ccp = r + "/usr/bin/zanth-ccp -H 127.0.0.1 -p " + std::to_string(ccpPort) + " -t 1000 ";
  std::string ident;
  EXPECT_TRUE(waitFor([&] { ident = Sh(ccp + "0"); return ident.find("R2600:") != std::string::npos; }, 15s))
      << ident << root.ReadFile("/ctrl.out");
  EXPECT_NE(ident.find("R2600:62840-" ZANTH_SW_REVISION), std::string::npos) << ident;
  // Ready once, then the watchdog on every good supervision pass (once a second).
  EXPECT_EQ(notified(), "READY=1\nWATCHDOG=1");
  EXPECT_EQ(notified(), "WATCHDOG=1");
  EXPECT_EQ(notified(), "WATCHDOG=1");
  EXPECT_NE(Sh(ccp + "1,S").find("ZANTH Status"), std::string::npos);
  // The generated login is the one the broker knows: the controller gets in with it.
  EXPECT_TRUE(waitFor([&] { return root.ReadFile("/broker.out").find("u'zanthctrl'") != std::string::npos; }, 15s))
      << root.ReadFile("/broker.out");
  EXPECT_EQ(root.ReadFile("/broker.out").find("not authorised"), std::string::npos) << root.ReadFile("/broker.out");
  const int ctrlStatus = ctrl.Stop(30s);
  EXPECT_TRUE(WIFEXITED(ctrlStatus) && WEXITSTATUS(ctrlStatus) == 0) << ctrlStatus << root.ReadFile("/ctrl.out");
  mosq.Stop(10s);
  ::close(notifyFd);
  EXPECT_EQ(root.ReadFile("/ctrl.out").find(password), std::string::npos);  // never printed

  // What the device holds now must survive the upgrade byte for byte.
  root.WriteFile("/opt/QMB/Results/results.db", std::string("SQLite format 3\0 kept", 22));
  root.WriteFile("/opt/QMB/DumpFiles/dump1.csv", "t,bp\n0,80.00\n");
  // An operator account the service engineer added.
  const auto pwFiles = Named(root.ReadFile("/etc/zanthctrl/mosquitto-board.conf"), "password_file");
  const std::string tablets = pwFiles.back() == ctrlPasswd ? pwFiles.front() : pwFiles.back();
  ASSERT_EQ(std::system(("printf 'tab\\ntab\\n' | mosquitto_passwd " + r + tablets + " tablet1 >/dev/null").c_str()), 0);
  const std::vector<std::string> kept = {"/opt/QMB/Config/ZANTHCfg.dat", "/opt/QMB/Config/MQTTUI_Broker.cred",
                                         ctrlPasswd, tablets, "/opt/QMB/Logs/ZANTH_OpLog.txt",
                                         "/opt/QMB/Results/results.db", "/opt/QMB/DumpFiles/dump1.csv"};
  std::map<std::string, std::string> before;
  for (const auto& f : kept) {
    ASSERT_TRUE(root.Exists(f)) << f;
    before[f] = root.ReadFile(f);
  }
  // A local change to a broker conffile is the administrator's.
  root.WriteFile("/etc/zanthctrl/mosquitto-board.acl", root.ReadFile("/etc/zanthctrl/mosquitto-board.acl") + "# local\n");

  out = Dpkg("--force-confold -i " + kUpgradeDeb, &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(Sh("dpkg-query --admindir=" + r + "/var/lib/dpkg -W zanthctrl").find(kVersion + "+upgrade"),
            std::string::npos);
  ExpectBoardTree();
  for (const auto& f : kept) EXPECT_EQ(root.ReadFile(f), before[f]) << f;
  EXPECT_NE(root.ReadFile("/etc/zanthctrl/mosquitto-board.acl").find("# local\n"), std::string::npos);

  // Removal: programs and page go, configuration, logins, results and logs stay.
  out = Dpkg("-r zanthctrl", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_FALSE(root.Exists("/usr/sbin/ZANTHCtrl"));
  EXPECT_FALSE(StatOf(r + "/opt/QMB/web").exists);
  for (const auto& f : kept) EXPECT_EQ(root.ReadFile(f), before[f]) << f;
  EXPECT_TRUE(root.Exists("/etc/zanthctrl/mosquitto-board.conf"));

  // A reinstall after removal finds the old login and keeps it.
  out = Dpkg("-i " + kDeb, &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(root.ReadFile("/opt/QMB/Config/MQTTUI_Broker.cred"), before["/opt/QMB/Config/MQTTUI_Broker.cred"]);

  // Purge alone removes the device's data.
  out = Dpkg("-P zanthctrl", &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* gone : {"/opt/QMB", "/etc/zanthctrl", "/lib/systemd/system/zanthctrl.service",
                           "/etc/systemd/system/multi-user.target.wants/zanthctrl.service"})
    EXPECT_FALSE(StatOf(r + gone).exists) << gone;
}

// A credentials file that lost its broker entry (a password file restored from elsewhere) gets
// the entry back from the file, and the file itself is never rewritten.
TEST_F(InstallTest, MissingBrokerEntryIsRestoredFromTheKeptLogin) {
  int rc = 0;
  root.MakeDir("/opt/QMB/Config");
  root.WriteFile("/opt/QMB/Config/MQTTUI_Broker.cred", "username=zanthctrl\npassword=kept-Secret_1\n");
  ::chmod((root.path() + "/opt/QMB/Config/MQTTUI_Broker.cred").c_str(), 0600);
  const std::string conf = Sh("dpkg-deb --fsys-tarfile " + kDeb + " | tar -xO ./etc/zanthctrl/mosquitto-board.conf");
  for (const std::string& f : Named(conf, "password_file")) root.WriteFile(f, "tablet1:$7$101$abc$def\n");
  std::string out = Dpkg("-i " + kDeb, &rc);
  ASSERT_EQ(rc, 0) << out;
  ExpectBoardTree();
  EXPECT_EQ(root.ReadFile("/opt/QMB/Config/MQTTUI_Broker.cred"), "username=zanthctrl\npassword=kept-Secret_1\n");
  ASSERT_NE(CtrlPasswordFile(), "");
  for (const std::string& f : Named(conf, "password_file"))
    EXPECT_NE(root.ReadFile(f).find("tablet1:$7$101$abc$def\n"), std::string::npos) << f;
}

}  // namespace
