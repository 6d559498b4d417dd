// Addresses, logins and transports the way integrators configure brokers.
#include "broker.h"
#include "certificates.h"
#include "stderr_capture.h"

#include "mqtt-wrapper/mqtt_async_wrapper.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using quorvel::mosquitto::MqttAsyncWrapper;
using quorvel::mosquitto::MqttError;
using quorvel::mosquitto::Qos;
using test_support::Broker;
using test_support::BrokerOptions;
using test_support::TestCertificates;

namespace {

constexpr int deadline_ms = 10000;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

std::unique_ptr<MqttAsyncWrapper> client_at(const std::string& uri, const std::string& id) {
    const ScopedEnv broker("MQTT_BROKER", uri);
    auto c = std::make_unique<MqttAsyncWrapper>(id);
    c->Connect(true, &MqttAsyncWrapper::onSuccess, &MqttAsyncWrapper::onFailure);
    return c;
}

// The client subscribes and gets back what it sends.
void round_trip(MqttAsyncWrapper& c) {
    c.Subscribe("/rt/#", Qos::AtMostOnce, &MqttAsyncWrapper::onSuccess, &MqttAsyncWrapper::onFailure);
    c.Send("/rt/x", std::string("retained"), Qos::AtMostOnce,
           true);  // a retained message outlives the race with the SUBACK
    const auto m = c.Receive("/rt/x", deadline_ms);
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "retained");
}

void round_trip(const std::string& uri) {
    round_trip(*client_at(uri, "round-trip"));
}

// What a client at the address logs by its first failed attempt and a
// second of retries after it.
std::string log_of_failing_client(const std::string& uri, const std::string& needle) {
    const ScopedEnv broker("MQTT_BROKER", uri);
    const test_support::StderrCapture log;
    {
        MqttAsyncWrapper c("refused");
        c.Connect(true, &MqttAsyncWrapper::onSuccess, &MqttAsyncWrapper::onFailure);
        c.Subscribe("/never", Qos::AtMostOnce, &MqttAsyncWrapper::onSuccess, &MqttAsyncWrapper::onFailure);
        EXPECT_TRUE(log.wait_for(needle)) << log.text();
        EXPECT_THROW(c.Receive("/never", 1000), MqttError);
    }
    return log.text();
}

BrokerOptions with_logins(std::vector<std::pair<std::string, std::string>> logins) {
    BrokerOptions options;
    options.logins = std::move(logins);
    return options;
}

}  // namespace

// What each address means, and what a refusal shows of it, is the table of
// tests/unit/broker_address_test.cpp; here: that the client takes it from
// MQTT_BROKER, with what only the environment adds.
TEST(BrokerAddress, AddressesItCannotUseAreRefusedAtStartWithoutShowingThePassword) {
    const std::string use = "; use tcp://host:port, mqtts://host:port or unix:///path";
    {
        const ScopedEnv broker("MQTT_BROKER", "mqtts//svc:secret@127.0.0.1:8883");
        try {
            MqttAsyncWrapper c("c");
            ADD_FAILURE() << "no error for a scheme without ':'";
        } catch (const MqttError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unsupported broker address 'mqtts//***@127.0.0.1:8883': the "
                      "scheme must be followed by ://" +
                          use);
        }
    }
    // A TLS file with a plain address is a missing 's', not a wish for plain text.
    const ScopedEnv plain("MQTT_BROKER", "tcp://u:secret@127.0.0.1:1883");
    const ScopedEnv ca("MQTT_CA_FILE", "/etc/ssl/certs/ca-certificates.crt");
    try {
        MqttAsyncWrapper c("c");
        ADD_FAILURE() << "no error for a CA file with tcp://";
    } catch (const MqttError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unsupported broker address 'tcp://***@127.0.0.1:1883': MQTT_CA_FILE is "
                  "set, which only a mqtts:// address uses" +
                      use);
    }
}

TEST(BrokerLogin, RightPasswordConnectsAWrongOneIsOneWarningAndNeverLogged) {
    Broker broker(with_logins({{"svc", "s3cret:@/"}, {"other", "x"}}));
    const std::string at = "127.0.0.1:" + std::to_string(broker.login_port());
    round_trip("tcp://svc:s3cret%3A%40%2F@" + at);

    const auto log = log_of_failing_client("tcp://svc:wrong-secret@" + at, "WARNING");
    EXPECT_EQ(
        test_support::count_of(log, "Cannot connect to tcp://svc:***@" + at + ": refused (not authorised)"),
        1u)
        << log;
    EXPECT_EQ(log.find("wrong-secret"), std::string::npos) << log;
    EXPECT_EQ(test_support::count_of(log, "\n"), 1u) << log;  // one record, however many retries
    // Without a login the broker refuses as well.
    log_of_failing_client("tcp://" + at, "refused (not authorised)");
}

TEST(BrokerLogin, APasswordFromTheCredentialsDirectoryWinsOverTheAddress) {
    Broker broker(with_logins({{"svc", "from-file"}}));
    const std::string dir = test_support::make_temp_dir();
    std::ofstream(dir + "/mqtt-password") << "from-file\n";  // as `echo` writes it
    const ScopedEnv credentials("CREDENTIALS_DIRECTORY", dir);
    round_trip("tcp://svc:stale@127.0.0.1:" + std::to_string(broker.login_port()));

    // A password needs a user name to go with it.
    const ScopedEnv address("MQTT_BROKER", "tcp://127.0.0.1:" + std::to_string(broker.login_port()));
    try {
        MqttAsyncWrapper c("c");
        ADD_FAILURE() << "a password without a user name was taken";
    } catch (const MqttError& e) {
        EXPECT_NE(std::string(e.what()).find("needs a user name"), std::string::npos) << e.what();
    }
    test_support::remove_tree(dir);
}

TEST(BrokerTransport, UnixSocket) {
    BrokerOptions options;
    options.unix_socket = true;
    Broker broker(options);
    round_trip("unix://" + broker.socket_path());
    log_of_failing_client("unix://" + broker.dir() + "/absent.sock",
                          "Cannot connect to unix://" + broker.dir() + "/absent.sock: " + broker.dir() +
                              "/absent.sock: No such file or directory");
}

namespace {

class BrokerTls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        certificates = new TestCertificates(test_support::make_test_certificates());
    }
    static void TearDownTestSuite() {
        test_support::remove_tree(certificates->dir);
        delete certificates;
    }
    static BrokerOptions tls(const std::string& certificate) {
        BrokerOptions options;
        options.tls_certificate = certificate;
        options.tls_key = certificates->server_key;
        return options;
    }
    static TestCertificates* certificates;
};
TestCertificates* BrokerTls::certificates = nullptr;

}  // namespace

TEST_F(BrokerTls, AVerifiedBrokerWithALoginConnectsAndTheRecordNamesTheProtocol) {
    auto options = tls(certificates->server);
    options.logins = {{"svc", "pw"}};
    Broker broker(options);
    const ScopedEnv ca("MQTT_CA_FILE", certificates->ca);
    const std::string at = "localhost:" + std::to_string(broker.tls_port());
    testing::internal::CaptureStderr();
    round_trip("mqtts://svc:pw@" + at);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO src/mqtt-wrapper/io/io_loop:"), std::string::npos) << log;
    EXPECT_NE(log.find("Connected to mqtts://svc:***@" + at + " over TLSv1."), std::string::npos) << log;
    round_trip("ssl://svc:pw@127.0.0.1:" +
               std::to_string(broker.tls_port()));  // the address is in the certificate too
}

TEST_F(BrokerTls, ACertificateThatFailsIsOneWarningAndNoConnection) {
    {
        Broker broker(tls(certificates->server));
        const ScopedEnv ca("MQTT_CA_FILE", certificates->unrelated_ca);
        const std::string uri = "mqtts://localhost:" + std::to_string(broker.tls_port());
        const auto log =
            log_of_failing_client(uri, "Cannot connect to " + uri +
                                           ": TLS: the broker's certificate failed verification: unable to "
                                           "get local issuer certificate");
        EXPECT_EQ(test_support::count_of(log, "\n"), 1u) << log;
        EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();
    }
    Broker broker(tls(certificates->wrong_name));
    const ScopedEnv ca("MQTT_CA_FILE", certificates->ca);
    log_of_failing_client("mqtts://localhost:" + std::to_string(broker.tls_port()),
                          "failed verification: hostname mismatch");
    log_of_failing_client("mqtts://127.0.0.1:" + std::to_string(broker.tls_port()),
                          "failed verification: IP address mismatch");
    // The system's trust store knows nothing of the test CA.
    {
        const ScopedEnv no_ca("MQTT_CA_FILE", "");
        log_of_failing_client("mqtts://localhost:" + std::to_string(broker.tls_port()),
                              "failed verification");
    }
    // A common name alone does not name the broker.
    Broker named_by_subject(tls(certificates->common_name_only));
    log_of_failing_client("mqtts://localhost:" + std::to_string(named_by_subject.tls_port()),
                          "failed verification: hostname mismatch");
}

TEST_F(BrokerTls, AClientCertificateWhereTheBrokerAsksForOne) {
    auto options = tls(certificates->server);
    options.tls_client_ca = certificates->ca;
    Broker broker(options);
    const ScopedEnv ca("MQTT_CA_FILE", certificates->ca);
    const std::string uri = "mqtts://localhost:" + std::to_string(broker.tls_port());
    // TLS 1.3 asks for the certificate after the handshake: the broker's alert says why.
    log_of_failing_client(uri, "Cannot connect to " + uri + ": TLS: tlsv13 alert certificate required");
    const ScopedEnv certificate("MQTT_CERT_FILE", certificates->client);
    const ScopedEnv key("MQTT_KEY_FILE", certificates->client_key);
    round_trip(uri);
}

namespace {

// Bytes waiting to be read on this process's socket to the port.
int unread_from(int port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int unread = 0;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port && ::ioctl(fd, FIONREAD, &unread) == 0) {
            return unread;
        }
    }
    return 0;
}

// Holds the I/O thread in the completion of a subscription until released.
std::promise<void> io_thread_held;
std::shared_future<void> io_thread_released;
void hold_io_thread(void*, MQTTAsync_successData*) {
    io_thread_held.set_value();
    io_thread_released.wait();
}

}  // namespace

// Read ahead, whole records wait inside TLS, which a poll of the socket does
// not show. Seventy records of 1 KiB, all in the socket before the first
// read: a read of 64 KiB ends on the edge of the 64th with the rest inside.
TEST_F(BrokerTls, RecordsReadAheadAreHandedOutWithoutFurtherInput) {
    Broker broker(tls(certificates->server));
    auto pub = client_at(broker.uri(), "pub");
    const ScopedEnv ca("MQTT_CA_FILE", certificates->ca);
    auto sink = client_at("mqtts://localhost:" + std::to_string(broker.tls_port()), "sink");
    std::promise<void> release;  // released, if by its end, before the sink goes
    io_thread_released = release.get_future().share();
    sink->Subscribe("/b/#", Qos::AtMostOnce, &hold_io_thread, &MqttAsyncWrapper::onFailure);
    io_thread_held.get_future().wait();
    const std::string payload(1024 - 9, '.');  // a PUBLISH of 1 KiB: 1 + 2 + 2 + 4 + payload
    for (int i = 0; i < 69; ++i) pub->Send("/b/n", payload, Qos::AtMostOnce, false);
    pub->Send("/b/e", payload, Qos::AtMostOnce, false);
    // 1046 bytes a record: TLS 1.3 adds 22 to each.
    ASSERT_TRUE(test_support::eventually([&] { return unread_from(broker.tls_port()) == 70 * 1046; }));
    release.set_value();
    // Waiting for the last alone: no message taken, so no read but the one a poll allows.
    EXPECT_EQ(sink->Receive("/b/e", deadline_ms).payload.size(), payload.size());
}

TEST_F(BrokerTls, FilesThatCannotBeLoadedEndTheStart) {
    const ScopedEnv address("MQTT_BROKER", "mqtts://localhost:8883");
    {
        const ScopedEnv ca("MQTT_CA_FILE", certificates->dir + "/absent.pem");
        EXPECT_THROW(MqttAsyncWrapper("c"), MqttError);
    }
    const ScopedEnv certificate("MQTT_CERT_FILE", certificates->client);
    EXPECT_THROW(MqttAsyncWrapper("c"), MqttError);  // a certificate without its key
    const ScopedEnv key("MQTT_KEY_FILE", certificates->server_key);
    EXPECT_THROW(MqttAsyncWrapper("c"), MqttError);  // a key that is not the certificate's
    // An encrypted key: one error that says so, and never OpenSSL's prompt.
    const std::string encrypted = certificates->dir + "/encrypted.key";
    test_support::run_command("openssl pkey -in '" + certificates->client_key +
                              "' -aes256 -passout pass:x -out '" + encrypted + "'");
    const ScopedEnv encrypted_key("MQTT_KEY_FILE", encrypted);
    testing::internal::CaptureStderr();
    try {
        MqttAsyncWrapper c("c");
        ADD_FAILURE() << "an encrypted key was taken";
    } catch (const MqttError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot load the client key " + encrypted +
                                             " (MQTT_KEY_FILE): it is encrypted, and the service has no "
                                             "passphrase; give it the key unencrypted");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
