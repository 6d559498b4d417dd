// The real service binary against a real broker.
#include "broker.h"
#include "certificates.h"
#include "peer.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using test_support::Broker;
using test_support::Peer;
using test_support::ServiceProcess;
using namespace std::chrono_literals;

namespace {

const std::string client_id = "mqtt-external-source-data-getter";
const std::string record_154 =
    "ERROR src/services/external-source-data-getter/main:154 perform: Ошибка обработки: ";
const std::string record_171 = "ERROR src/services/external-source-data-getter/main:171 main: ";

// A peer that left the configuration retained for the service to read.
Peer configured(const std::string& configuration) {
    Peer peer("test-peer");
    peer.publish("/qv/bridge/configuration", configuration, true);
    return peer;
}

class Service : public testing::Test {
protected:
    Broker broker;
    void SetUp() override { test_support::use_broker(broker); }

    // Subscribe, pause, unsubscribe, subscribe again: then the configuration is read.
    void wait_for_bootstrap(const ServiceProcess& service) {
        ASSERT_TRUE(broker.wait_for_log(client_id + " /qv/bridge/configuration\n", 30s))
            << broker.log() << service.log();
        ASSERT_TRUE(test_support::eventually([&] {
            const auto log = broker.log();
            const auto unsub = log.find(client_id + " /qv/bridge/configuration\n");
            return log.find(client_id + " 0 /qv/bridge/configuration", unsub) != std::string::npos;
        })) << broker.log()
            << service.log();
    }
};

std::map<std::string, std::string> without_markers(std::map<std::string, std::string> tree) {
    for (auto it = tree.begin(); it != tree.end();) {
        it = it->first.size() >= 11 && it->first.compare(it->first.size() - 11, 11, "/meta/error") == 0
                 ? tree.erase(it)
                 : std::next(it);
    }
    return tree;
}

}  // namespace

TEST_F(Service, ConnectsRunsTheBootstrapAndLogsEachMalformedMessageOnce) {
    auto peer = configured(R"({"version": 2, "remote_ios": []})");
    ServiceProcess service(broker.uri());
    ASSERT_TRUE(broker.wait_for_log("as " + client_id, 20s)) << broker.log();
    wait_for_bootstrap(service);

    // Messages on the configuration topic now reach the loop like any other.
    const std::string bad[] = {"not json", "{\"version\": 1", "", "line\nbreak"};
    for (const auto& b : bad) peer.publish("/qv/bridge/configuration", b);
    peer.publish("/qv/bridge/configuration", "end");
    ASSERT_TRUE(service.wait_for_log(record_154 + "end", 20s)) << service.log();
    EXPECT_EQ(service.count_in_log(record_154 + "not json\n"), 1u);
    EXPECT_EQ(service.count_in_log(record_154 + "{\"version\": 1\n"), 1u);
    EXPECT_EQ(service.count_in_log(record_154 + "\n"), 1u);
    EXPECT_EQ(service.count_in_log(record_154 + "line\\nbreak\n"), 1u);
    EXPECT_EQ(service.count_in_log(record_154), 5u);
    EXPECT_TRUE(service.running());
}

TEST_F(Service, WaitsForABrokerThatStartsLater) {
    broker.stop();
    ServiceProcess service(broker.uri());
    ASSERT_TRUE(service.wait_for_log("Cannot connect to", 20s)) << service.log();
    broker.start();
    ASSERT_TRUE(broker.wait_for_log("as " + client_id, 20s)) << broker.log();
    auto peer = configured(R"({"version": 2, "remote_ios": [{"id": "io", "types": ["t"]}]})");
    wait_for_bootstrap(service);
    ASSERT_TRUE(test_support::eventually(
        [&] { return test_support::retained_devices_tree().count("/devices/io/controls/t/meta/order"); },
        20s));
    EXPECT_TRUE(service.running());
}

TEST_F(Service, AnnouncesTheConfiguredDevicesAsRetainedTopics) {
    auto peer = configured(R"({"version": 2, "remote_ios": [
        {"id": "boiler", "types": ["temp", "pressure"]},
        {"id": "room/1", "types": "hum"}]})");
    ServiceProcess service(broker.uri());
    wait_for_bootstrap(service);
    ASSERT_TRUE(broker.wait_for_log(client_id + " 0 /qv/bridge/thirdparty_data/room/1", 10s));
    const std::map<std::string, std::string> expected = {
        {"/devices/boiler/meta/name", "boiler"},
        {"/devices/boiler/controls/temp/meta/type", "value"},
        {"/devices/boiler/controls/temp/meta/readonly", "1"},
        {"/devices/boiler/controls/temp/meta/order", "1"},
        {"/devices/boiler/controls/pressure/meta/type", "value"},
        {"/devices/boiler/controls/pressure/meta/readonly", "1"},
        {"/devices/boiler/controls/pressure/meta/order", "2"},
        {"/devices/room/1/meta/name", "room/1"},
        {"/devices/room/1/controls/hum/meta/type", "value"},
        {"/devices/room/1/controls/hum/meta/readonly", "1"},
        {"/devices/room/1/controls/hum/meta/order", "1"},
    };
    std::map<std::string, std::string> tree;
    EXPECT_TRUE(test_support::eventually([&] {
        tree = without_markers(test_support::retained_devices_tree());
        return tree == expected;
    }));
    EXPECT_EQ(tree, expected);
    EXPECT_TRUE(service.running());
}

TEST_F(Service, AMalformedConfigurationEndsTheServiceWithOneRecord) {
    auto peer = configured(
        R"({"version": 2, "remote_ios": [{"id": "good", "types": ["t"]}, {"id": 5, "types": []}]})");
    ServiceProcess service(broker.uri());
    EXPECT_EQ(service.wait_exit(30s), 1) << service.log();
    EXPECT_EQ(service.count_in_log(record_171), 1u) << service.log();
    EXPECT_EQ(service.count_in_log(record_171 +
                                   "[json.exception.type_error.302] type must be string, but is number\n"),
              1u)
        << service.log();
    // What was announced before the fault reached the broker.
    const auto tree = test_support::retained_devices_tree();
    EXPECT_EQ(tree.count("/devices/good/controls/t/meta/order"), 1u);
    EXPECT_EQ(tree.count("/devices/good/meta/name"), 1u);
}

TEST_F(Service, AConfigurationThatIsNotJsonEndsTheServiceWithOneRecord) {
    auto peer = configured("{broken");
    ServiceProcess service(broker.uri());
    EXPECT_EQ(service.wait_exit(30s), 1) << service.log();
    EXPECT_EQ(service.count_in_log(record_171 + "[json.exception.parse_error.101]"), 1u) << service.log();
}

TEST_F(Service, DataMessagesBecomeRetainedValuesAndMarkers) {
    auto peer = configured(R"({"version": 2, "remote_ios": [{"id": "io1", "types": ["temp", "hum"]}]})");
    ServiceProcess service(broker.uri());
    wait_for_bootstrap(service);
    ASSERT_TRUE(broker.wait_for_log(client_id + " 0 /qv/bridge/thirdparty_data/io1", 10s));

    const long now = static_cast<long>(std::time(nullptr));
    const std::string topic = "/qv/bridge/thirdparty_data/io1";
    peer.publish(topic, R"({"version": 1, "io_id": "io1", "timestamp": )" + std::to_string(now) +
                            R"(, "data": {"temp": {"avg": [20, 1.5]}}})");
    peer.publish(topic, "garbage");
    const std::string old = R"({"version": 1, "io_id": "io1", "timestamp": )" + std::to_string(now - 1000) +
                            R"(, "data": {"hum": {"avg": 3}}})";
    peer.publish(topic, old);

    std::map<std::string, std::string> tree;
    EXPECT_TRUE(test_support::eventually([&] {
        tree = test_support::retained_devices_tree();
        return tree["/devices/io1/controls/temp"] == "21.5" && tree["/devices/io1/controls/hum"] == "3" &&
               tree["/devices/io1/controls/hum/meta/error"] == "r";
    }));
    EXPECT_EQ(tree.count("/devices/io1/controls/temp/meta/error"), 0u);  // cleared by the fresh reading
    EXPECT_EQ(service.count_in_log(record_154 + "garbage\n"), 1u);
    EXPECT_EQ(service.count_in_log(record_154), 1u);
    EXPECT_EQ(service.count_in_log(
                  "INFO src/services/external-source-data-getter/main:125 perform: Timestamp " +
                  std::to_string(now - 1000) + " слишком старый, помечаем как недоступный '" + old + "'\n"),
              1u)
        << service.log();
    EXPECT_TRUE(service.running());
}

TEST_F(Service, TheWatchdogMarksControlsWithoutDataUnavailable) {
    auto peer = configured(
        R"({"version": 2, "remote_ios": [{"id": "io1", "types": ["fed", "silent"]}, {"id": "io2", "types": ["x"]}]})");
    ServiceProcess service(broker.uri());
    wait_for_bootstrap(service);
    ASSERT_TRUE(broker.wait_for_log(client_id + " 0 /qv/bridge/thirdparty_data/io2", 10s));
    peer.publish("/qv/bridge/thirdparty_data/io1", R"({"version": 1, "io_id": "io1", "timestamp": )" +
                                                       std::to_string(std::time(nullptr)) +
                                                       R"(, "data": {"fed": {"avg": 1}}})");
    std::map<std::string, std::string> tree;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            tree = test_support::retained_devices_tree();
            return tree["/devices/io1/controls/silent/meta/error"] == "r" &&
                   tree["/devices/io2/controls/x/meta/error"] == "r" &&
                   tree["/devices/io1/controls/fed"] == "1";
        },
        20s));
    EXPECT_EQ(tree.count("/devices/io1/controls/fed/meta/error"), 0u);
    EXPECT_TRUE(service.running());
}

TEST_F(Service, ValuesFlowAgainAfterTheBrokerRestartsMidStream) {
    auto peer = configured(R"({"version": 2, "remote_ios": [{"id": "io", "types": ["v"]}]})");
    ServiceProcess service(broker.uri());
    wait_for_bootstrap(service);
    ASSERT_TRUE(broker.wait_for_log(client_id + " 0 /qv/bridge/thirdparty_data/io", 10s));

    Peer sink("test-sink");
    sink.subscribe("/devices/io/controls/v");
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread source([&] {
        Peer publisher("test-source");
        while (!stop) {
            const auto n = sent + 1;
            try {
                publisher.publish("/qv/bridge/thirdparty_data/io",
                                  R"({"version": 1, "io_id": "io", "timestamp": )" +
                                      std::to_string(std::time(nullptr)) + R"(, "data": {"v": {"avg": )" +
                                      std::to_string(n) + "}}}");
                sent = n;
            } catch (const std::exception&) {
                // buffer full while the broker is down
            }
            std::this_thread::sleep_for(5ms);  // a steady source, not a wait for a condition
        }
    });
    auto value_above = [&](long floor) {
        return test_support::eventually(
            [&] {
                try {
                    const auto m = sink.receive("/devices/io/controls/v", 100ms);
                    return std::stol(test_support::text(m)) > floor;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s);
    };
    EXPECT_TRUE(value_above(0));
    broker.stop();
    const long before_restart = sent;
    broker.start();
    EXPECT_TRUE(value_above(before_restart)) << service.log();
    stop = true;
    source.join();
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.count_in_log("Connected to"), 2u) << service.log();
}

TEST_F(Service, ABrokerThatLostItsRetainedStoreGetsTheWholeTreeBackAfterTheReconnect) {
    const std::string configuration =
        R"({"version": 2, "remote_ios": [{"id": "io", "types": ["t", "u"]}, {"id": "pump", "types": "on"}]})";
    auto peer = configured(configuration);
    ServiceProcess service(broker.uri());
    wait_for_bootstrap(service);
    ASSERT_TRUE(broker.wait_for_log(client_id + " 0 /qv/bridge/thirdparty_data/pump", 10s));
    // "t" has a fresh reading; "u" and "on" never had one, so they are stale.
    peer.publish("/qv/bridge/thirdparty_data/io", R"({"version": 1, "io_id": "io", "timestamp": )" +
                                                      std::to_string(std::time(nullptr)) +
                                                      R"(, "data": {"t": {"avg": 5}}})");
    std::map<std::string, std::string> expected;
    ASSERT_TRUE(test_support::eventually([&] {
        expected = test_support::retained_devices_tree();
        return expected.count("/devices/io/controls/t") == 1;
    }));
    ASSERT_TRUE(test_support::eventually(
        [&] {  // the watchdog's first sweep marks the stale ones, in no particular order
            expected = test_support::retained_devices_tree();
            return expected.count("/devices/pump/controls/on/meta/error") == 1 &&
                   expected.count("/devices/io/controls/u/meta/error") == 1;
        },
        20s));
    EXPECT_EQ(expected.count("/devices/io/controls/t/meta/error"),
              0u);  // an empty marker is no retained message
    EXPECT_EQ(expected.at("/devices/io/controls/u/meta/error"), "r");
    EXPECT_EQ(expected.at("/devices/pump/controls/on/meta/error"), "r");
    ASSERT_EQ(expected.count("/devices/io/controls/u/meta/order"), 1u);
    EXPECT_EQ(expected.at("/devices/io/controls/u/meta/order"), "2");

    broker.stop();
    broker.start();
    ASSERT_TRUE(test_support::eventually([&] { return service.count_in_log("Connected to") == 2; }, 20s))
        << service.log();
    const auto reconnected = std::chrono::steady_clock::now();
    std::map<std::string, std::string> tree;
    EXPECT_TRUE(test_support::eventually([&] {
        tree = test_support::retained_devices_tree();
        return tree == expected;
    }));
    EXPECT_EQ(tree, expected);
    std::printf("tree complete %lld ms after the reconnect was logged\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - reconnected)
                                           .count()));
    EXPECT_TRUE(service.running());
}

TEST(ServiceAccess, OverTlsWithThePasswordFromItsCredentialsDirectory) {
    const auto certificates = test_support::make_test_certificates();
    test_support::BrokerOptions options;
    options.logins = {{"svc", "from-the-file"}};
    options.tls_certificate = certificates.server;
    options.tls_key = certificates.server_key;
    Broker broker(options);
    test_support::use_broker(broker);  // the test's own clients use the anonymous listener
    auto peer = configured(R"({"version": 2, "remote_ios": [{"id": "io", "types": ["t"]}]})");
    std::ofstream(certificates.dir + "/mqtt-password") << "from-the-file\n";
    const std::string uri = "mqtts://svc:not-this-one@localhost:" + std::to_string(broker.tls_port());
    ServiceProcess service(uri, false,
                           {{"CREDENTIALS_DIRECTORY", certificates.dir}, {"MQTT_CA_FILE", certificates.ca}});
    EXPECT_TRUE(service.wait_for_log(
        "Connected to mqtts://svc:***@localhost:" + std::to_string(broker.tls_port()) + " over TLSv1.", 20s))
        << service.log();
    EXPECT_TRUE(test_support::eventually(
        [&] { return test_support::retained_devices_tree().count("/devices/io/controls/t/meta/order") == 1; },
        20s));
    EXPECT_EQ(service.log().find("not-this-one"), std::string::npos) << service.log();
    EXPECT_EQ(service.log().find("from-the-file"), std::string::npos) << service.log();
    test_support::remove_tree(certificates.dir);
}

TEST(ServiceFleet, ABridgeCarriesTheTreeToACentralBrokerUnderTheSiteName) {
    const auto certificates = test_support::make_test_certificates();
    test_support::BrokerOptions central_options;
    central_options.logins = {{"site-7", "bridge-secret"}};
    central_options.tls_certificate = certificates.server;
    central_options.tls_key = certificates.server_key;
    Broker central(central_options);
    // The controller's own broker, as in the README.
    test_support::BrokerOptions local_options;
    local_options.extra =
        "connection central\n"
        "address 127.0.0.1:" +
        std::to_string(central.tls_port()) +
        "\n"
        "bridge_cafile " +
        certificates.ca +
        "\n"
        "remote_clientid site-7-bridge\n"
        "remote_username site-7\n"
        "remote_password bridge-secret\n"
        "topic /devices/# out 0 \"\" site-7\n";
    Broker local(local_options);
    ASSERT_TRUE(central.wait_for_log("as site-7-bridge", 20s)) << central.log() << local.log();

    test_support::use_broker(central);
    Peer reader("central-reader");
    reader.subscribe("site-7/devices/#");
    test_support::use_broker(local);
    auto peer = configured(R"({"version": 2, "remote_ios": [{"id": "io", "types": ["t"]}]})");
    ServiceProcess service(local.uri());
    const auto order = reader.receive("site-7/devices/io/controls/t/meta/order", 30s);
    EXPECT_EQ(test_support::text(order), "1");
    test_support::remove_tree(certificates.dir);
}

// The client's limit on an incoming PUBLISH (its remaining length), chosen
// with the unit's MemoryMax=32M: the largest message must stay under half.
constexpr std::size_t largest_message = 1 << 20;
constexpr std::size_t memory_cap_kib = 32 * 1024;

TEST_F(Service, TheLargestAcceptedMessageFitsHalfTheMemoryCapAndALargerOneIsSkipped) {
    auto peer = configured(R"({"version": 2, "remote_ios": [{"id": "io", "types": ["t"]}]})");
    ServiceProcess service(broker.uri());
    wait_for_bootstrap(service);
    ASSERT_TRUE(broker.wait_for_log(client_id + " 0 /qv/bridge/thirdparty_data/io", 10s));
    const auto idle_kib = service.peak_memory_kib();

    // The costliest shape: a known device with a stale time stamp, so the
    // whole payload is also logged, and a long string the reader must keep.
    const std::string topic = "/qv/bridge/thirdparty_data/io";
    const std::string head =
        R"({"version": 1, "io_id": "io", "timestamp": 1, "data": {"t": {"avg": 1}}, "note": ")";
    const std::size_t payload_bytes = largest_message - 2 - topic.size();
    peer.publish(topic, head + std::string(payload_bytes - head.size() - 2, 'x') + "\"}");
    ASSERT_TRUE(service.wait_for_log("Timestamp 1 слишком старый", 30s)) << service.log().substr(0, 2000);
    const auto peak_kib = service.peak_memory_kib();
    std::printf("peak memory %zu KiB (idle %zu KiB) after a message of %zu bytes%s\n", peak_kib, idle_kib,
                largest_message, ServiceProcess::emulated() ? ", emulator included" : "");
    if (!ServiceProcess::emulated() && !test_support::sanitized_build()) {
        EXPECT_LT(peak_kib, memory_cap_kib / 2);
    }

    peer.publish(topic, std::string(payload_bytes + 1, ' '));
    const std::string skipped = "Skipped a message of " + std::to_string(largest_message + 1) +
                                " bytes on '" + topic + "': the limit is " + std::to_string(largest_message) +
                                "\n";
    EXPECT_TRUE(service.wait_for_log(skipped, 30s)) << service.log().substr(0, 2000);
    EXPECT_EQ(service.count_in_log(skipped), 1u);
    EXPECT_TRUE(service.running());
}
