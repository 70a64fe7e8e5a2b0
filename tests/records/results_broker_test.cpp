// The results service against a real mosquitto on a free loopback port: requests and answers,
// erase refused to a monitor client, each finished record reaching a fleet collector once, and
// a record finished while the broker was down sent after it is back. The collector sits on a
// second, central broker that the device's broker bridges to, as a shop would set it up.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/records.h"
#include "support/process.h"
#include "support/test_root.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Runs the results service against two real brokers, with Peer clients in the roles of monitor
// page, controller page and fleet collector. Finish stores a record through the service, the
// device's broker bridges the fleet topic to the central one, and the collector counts what
// arrives there. Requests and answers travel on topics that end in the client's name. Since the
// brokers, the service and the client threads run on real time, each step polls with WaitUntil up
// to a limit before the next one relies on it.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

// A plain client standing in for the browser and for the fleet collector.
class Peer {
 public:
  // Subscribed to topics on every connect (the list is fixed before the library thread runs).
  Peer(const char* id, bool persistent, uint16_t port, std::vector<std::string> topics) : subs_(std::move(topics)) {
    mosquitto_lib_init();
    // The library's argument is clean session, the opposite of persistent: a persistent peer keeps
    // its subscription and queued messages on the broker while it is away.
    m_ = mosquitto_new(id, !persistent, this);
    // Runs on the library's network thread while the test reads got_, hence the lock.
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* p = static_cast<Peer*>(self);
      std::lock_guard g(p->lock_);
      // Copied by length, as a payload need not end in a null byte and the message does not
      // outlive the callback.
      p->got_.emplace_back(msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen));
    });
    // Subscribing here and not once after creation restores the topics on each reconnect; a clean
    // session loses them when the connection drops.
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      auto* p = static_cast<Peer*>(self);
      if (rc == 0)
        for (const auto& t : p->subs_) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
      p->connects_++;
    });
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    // Does not wait for the broker; the thread started next makes the connection. The callbacks
    // are already set by then, so no event is missed.
    mosquitto_connect_async(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~Peer() {
    // The disconnect makes the network thread finish, the unforced stop waits for it, and only
    // then may the handle and the members used by the callbacks go.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void Publish(const std::string& topic, const std::string& text) {
    // QoS 1 and not retained: a peer that subscribes later does not get the message.
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
  }
  std::vector<std::pair<std::string, std::string>> Got() {
    // Returns a copy, so callers can search it while new messages come in.
    std::lock_guard g(lock_);
    return got_;
  }
  // The first message on topic containing needle ("" when none yet).
  std::string Find(const std::string& topic, const std::string& needle) {
    for (const auto& [t, p] : Got())
      if (t == topic && p.find(needle) != std::string::npos) return p;
    return "";
  }
  int Connects() const { return connects_.load(); }

 private:
  mosquitto* m_;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> got_;
  const std::vector<std::string> subs_;
  std::atomic<int> connects_{0};
};

// Names the client that holds control; it matches the last part of ctl1's request topic, and with
// it the service allows that client to erase.
std::string Controller() { return "ctl1"; }

class ResultsBroker : public ::testing::Test {
 protected:
  void StartBroker() {
    // Used again for the restart in the middle of the test. The same configuration and port let
    // the service and the bridge find each other as before.
    broker.Start({"mosquitto", "-c", conf}, {}, root.path() + "/broker.out");
    ASSERT_TRUE(WaitUntil([&] {
      // The process exists before it listens, so readiness is judged by an accepted connection,
      // which is closed at once.
      const int s = testsupport::ConnectTcp(port);
      if (s >= 0) ::close(s);
      return s >= 0;
    }, 10s));
  }
  void SetUp() override {
    port = testsupport::FreePort(SOCK_STREAM);
    centralPort = testsupport::FreePort(SOCK_STREAM);
    const std::string centralConf = root.path() + "/central.conf";
    std::ofstream(centralConf) << "listener " << centralPort << " 127.0.0.1\nallow_anonymous true\n";
    // The central broker is up before the device's broker starts, so the bridge can connect on its
    // first try.
    central.Start({"mosquitto", "-c", centralConf}, {}, root.path() + "/central.out");
    ASSERT_TRUE(WaitUntil([&] {
      const int s = testsupport::ConnectTcp(centralPort);
      if (s >= 0) ::close(s);
      return s >= 0;
    }, 10s));
    conf = root.path() + "/mosquitto.conf";
    // The bridge sends the fleet topic outwards only, at QoS 1. Persistence and cleansession false
    // keep undelivered messages across a lost link or restart, and restart_timeout 1 has the
    // bridge try again after a second, well within the test's limits.
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
                        << "persistence_location " << root.path() << "/\n"
                        << "connection fleet\naddress 127.0.0.1:" << centralPort << "\n"
                        << "cleansession false\nrestart_timeout 1\ntry_private false\nnotifications false\n"
                        << "topic /t/fleet out 1\n";
    // An ASSERT inside a helper leaves only the helper; this wrapper makes its failure end SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(StartBroker());
  }
  void TearDown() override {
    // The service is stopped while its broker still runs, so it closes down with a live connection
    // and does not start reconnecting.
    RESULTS_StopForTest();
    RESULTS_SetControllerSource(nullptr);
    broker.Stop(10s);
    central.Stop(10s);
    if (HasFailure()) {
      std::ifstream log(root.path() + "/broker.out");
      std::cout << "---- broker log ----\n" << log.rdbuf() << "\n";
    }
  }
  std::string Finish(const char* car) {
    RESULTS_Subject who;
    who.strCar = car;
    RESULTS_Begin(RESULTS_KIND_SCT, "Single Car Test", &who);
    RESULTS_Step("System leakage", RESULTS_PASS, {{"Flow", 40, "cim", NAN, 60}});
    RESULTS_Finish(RESULTS_PASSED);
    // Completes pending writes before the list is read, so that the new record can be found there.
    RESULTS_Flush();
    std::vector<RESULTS_Record> list;
    RESULTS_Filter f;
    f.strCar = car;
    RESULTS_List(f, list);
    // The filter is the car's name and the test uses each name once, so the first entry is the
    // record just made. Empty tells the caller that nothing was stored.
    return list.empty() ? "" : list[0].strUid;
  }
  static size_t Count(const std::vector<std::pair<std::string, std::string>>& got, const std::string& uid) {
    size_t n = 0;
    // Each message adds 0 or 1, so the result is the number of messages carrying this uid, not of
    // its occurrences.
    for (const auto& m : got) n += m.second.find("\"uid\":\"" + uid + "\"") != std::string::npos;
    return n;
  }

  // Declared before the child processes and so destroyed after them: the brokers are gone before
  // their directory is.
  testsupport::TempRoot root;
  uint16_t port = 0, centralPort = 0;
  std::string conf;
  ChildProcess broker, central;
};

TEST_F(ResultsBroker, ViewRequestsMonitorCannotEraseFleetGetsEachRecordOnceAndAfterABrokerRestart) {
  Peer fleet("fleet-collector", true, centralPort, {"/t/fleet"});
  Peer mon("page-mon1", false, port, {"/t/results/response/mon1"});
  Peer ctl("page-ctl1", false, port, {"/t/results/response/ctl1"});
  // Messages are not retained, so the peers must be connected before anything is published for
  // them.
  ASSERT_TRUE(WaitUntil([&] { return fleet.Connects() && mon.Connects() && ctl.Connects(); }, 10s));

  // Set before the service starts, so that it knows the controller from the first request on.
  RESULTS_SetControllerSource(Controller);
  RESULTS_Options o;
  o.strDir = root.path() + "/results";
  o.strHost = "127.0.0.1";
  o.wPort = port;
  o.strTopicBase = "/t/";
  o.strFleetTopic = "/t/fleet";
  ASSERT_TRUE(RESULTS_Start(o));
  ASSERT_TRUE(WaitUntil([] { return RESULTS_GetServiceStats().bConnected; }, 10s));

  const std::string a = Finish("TTX 1");
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(WaitUntil([&] { return Count(fleet.Got(), a) == 1; }, 10s));
  // Arrival at the collector is not enough: the record counts as sent only once the device's
  // broker has acknowledged it to the service, which may come a little later.
  ASSERT_TRUE(WaitUntil([] { return RESULTS_GetHealth().unsent == 0; }, 10s)) << "acknowledged record stays unsent";

  // The view's requests: a monitor reads, but may not erase.
  mon.Publish("/t/results/request/mon1", R"({"reqId":1,"op":"list","filter":{"car":"ttx"}})");
  ASSERT_TRUE(WaitUntil([&] { return !mon.Find("/t/results/response/mon1", "\"reqId\":1").empty(); }, 10s));
  EXPECT_NE(mon.Find("/t/results/response/mon1", "\"reqId\":1").find("\"car\":\"TTX 1\""), std::string::npos);
  // The results directory is new, so the first record has id 1.
  mon.Publish("/t/results/request/mon1", R"({"reqId":2,"op":"erase","ids":[1]})");
  ASSERT_TRUE(WaitUntil([&] { return !mon.Find("/t/results/response/mon1", "\"reqId\":2").empty(); }, 10s));
  EXPECT_NE(mon.Find("/t/results/response/mon1", "\"reqId\":2").find("\"ok\":false"), std::string::npos);
  // Broken requests are dropped and counted; the service goes on.
  mon.Publish("/t/results/request/mon1", "{not json");
  // Nobody asks in another client's name.
  mon.Publish("/t/results/request/mon1", R"({"clientId":"ctl1","reqId":9,"op":"erase","ids":[1]})");
  // The controller erases only what was exported.
  ctl.Publish("/t/results/request/ctl1", R"({"reqId":3,"op":"erase","ids":[1]})");
  ASSERT_TRUE(WaitUntil([&] { return !ctl.Find("/t/results/response/ctl1", "\"reqId\":3").empty(); }, 10s));
  // Erasing before the export is answered with a count of 0 and leaves the record in place; after
  // the export marks it, the same request erases 1.
  EXPECT_NE(ctl.Find("/t/results/response/ctl1", "\"reqId\":3").find("\"erased\":0"), std::string::npos);
  ctl.Publish("/t/results/request/ctl1", R"({"reqId":4,"op":"export","ids":[1]})");
  ASSERT_TRUE(WaitUntil([&] { return !ctl.Find("/t/results/response/ctl1", "\"reqId\":4").empty(); }, 10s));
  EXPECT_NE(ctl.Find("/t/results/response/ctl1", "\"reqId\":4").find("\"marked\":true"), std::string::npos);
  ctl.Publish("/t/results/request/ctl1", R"({"reqId":5,"op":"erase","ids":[1]})");
  ASSERT_TRUE(WaitUntil([&] { return !ctl.Find("/t/results/response/ctl1", "\"reqId\":5").empty(); }, 10s));
  EXPECT_NE(ctl.Find("/t/results/response/ctl1", "\"reqId\":5").find("\"erased\":1"), std::string::npos);
  // The two are the text that is not JSON and the request that names ctl1 on mon1's topic. Neither
  // is answered, so the counter is what shows that they were handled.
  EXPECT_TRUE(WaitUntil([] { return RESULTS_GetServiceStats().dropped >= 2; }, 5s));
  // Only the monitor's own erase counts as refused; the controller's early erase was allowed and
  // simply found nothing to erase.
  EXPECT_EQ(RESULTS_GetServiceStats().refused, 1u);

  // A record finished while the broker is down is sent once it is back.
  ASSERT_EQ(broker.Stop(10s), 0);
  // The service must have noticed the loss before the next record is finished; otherwise it might
  // still try to publish on the dead connection.
  ASSERT_TRUE(WaitUntil([] { return !RESULTS_GetServiceStats().bConnected; }, 10s));
  const std::string b = Finish("TTX 2");
  EXPECT_EQ(RESULTS_GetHealth().unsent, 1);
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  // At least once (QoS 1): a collector keeps records by their uid.
  ASSERT_TRUE(WaitUntil([&] { return Count(fleet.Got(), b) >= 1; }, 20s))
      << "unsent record not re-sent: unsent " << RESULTS_GetHealth().unsent << ", published "
      << RESULTS_GetServiceStats().published << ", acknowledged " << RESULTS_GetServiceStats().acked
      << ", service connected " << RESULTS_GetServiceStats().bConnected << ", collector connects " << fleet.Connects();
  ASSERT_TRUE(WaitUntil([] { return RESULTS_GetHealth().unsent == 0; }, 10s));
  // The restart must resend only what was unacknowledged: the first record still has its single
  // copy at the collector, although the service and the bridge have both reconnected.
  EXPECT_EQ(Count(fleet.Got(), a), 1u) << "a record acknowledged before went again";
}

}  // namespace
