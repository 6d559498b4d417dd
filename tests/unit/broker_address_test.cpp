// MQTT_BROKER as integrators write it, typos included: what each address
// means, what a refusal says, and that no record shows any piece of a
// password.
#include "mqtt-wrapper/common/broker_address.h"
#include "mqtt-wrapper/core/types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mq = quorvel::mosquitto;
using mq::BrokerAddress;

namespace {

const std::string use = "; use tcp://host:port, mqtts://host:port or unix:///path";

// An accepted address in words: "tls host h port 8883 user u password p as 'uri'".
std::string describe(const BrokerAddress& a) {
    std::string out;
    if (a.kind == BrokerAddress::Kind::unix_socket) {
        out = "unix path " + a.path;
    } else {
        out = (a.kind == BrokerAddress::Kind::tls ? "tls host " : "tcp host ") + a.host + " port " + a.port;
    }
    if (!a.user.empty()) out += " user " + a.user;
    if (a.has_password) out += " password " + std::string(a.password.view());
    return out + " as '" + a.uri + "'";
}

// The first piece of 3 bytes of the password that the text holds, or "".
// A piece of only ':' and '/' is the "://" that every message names, not
// something it could have from the password.
std::string piece_shown(const std::string& text, std::string_view password) {
    for (std::size_t i = 0; i + 3 <= password.size(); ++i) {
        const auto piece = password.substr(i, 3);
        if (piece.find_first_not_of(":/") == std::string_view::npos) continue;
        if (text.find(piece) != std::string::npos) return std::string(piece);
    }
    return "";
}

struct Case {
    std::string address;
    std::string password;  // what the address holds, or could hold, as a password ("": none)
    std::string expected;  // describe() of it, or "refused '<as the error shows it>': <fault>"
};

}  // namespace

TEST(BrokerAddress, WhatEachAddressMeansAndNoRecordShowsAPieceOfItsPassword) {
    const std::string long_host(120000, 'h');
    const std::string long_path = "unix:///" + std::string(200, 'x');
    const std::vector<Case> cases = {
        // Accepted.
        {"mqtts://broker.example:8884", "",
         "tls host broker.example port 8884 as 'mqtts://broker.example:8884'"},
        {"ssl://[::1]", "", "tls host ::1 port 8883 as 'ssl://[::1]'"},
        {"mqtt://h", "", "tcp host h port 1883 as 'mqtt://h'"},
        {"mqtt:1883", "", "tcp host mqtt port 1883 as 'mqtt:1883'"},  // a host named like a scheme
        {"tcp://[fe80::1%eth0]:1883", "", "tcp host fe80::1%eth0 port 1883 as 'tcp://[fe80::1%eth0]:1883'"},
        // A raw '@' or '/' in the password still works.
        {"tcp://svc%40site:p%3As@ss/w@rd@10.0.0.1:1884", "p%3As@ss/w@rd",
         "tcp host 10.0.0.1 port 1884 user svc@site password p:s@ss/w@rd as "
         "'tcp://svc%40site:***@10.0.0.1:1884'"},
        {"tcp://controller:s3c://retPW@127.0.0.1:1883", "s3c://retPW",
         "tcp host 127.0.0.1 port 1883 user controller password s3c://retPW as "
         "'tcp://controller:***@127.0.0.1:1883'"},
        {"mqtt://reader@h:1883", "", "tcp host h port 1883 user reader as 'mqtt://reader@h:1883'"},
        {"unix:///run/mosquitto/mqtt@1.sock", "",
         "unix path /run/mosquitto/mqtt@1.sock as 'unix:///run/mosquitto/mqtt@1.sock'"},
        {"unix://u:secret@/run/m.sock", "secret",
         "unix path /run/m.sock user u password secret as 'unix://u:***@/run/m.sock'"},
        // Schemes in any case.
        {"MQTTS://broker.example", "", "tls host broker.example port 8883 as 'MQTTS://broker.example'"},
        {"Ssl://svc:Tls-Kw7q@broker.example:8884", "Tls-Kw7q",
         "tls host broker.example port 8884 user svc password Tls-Kw7q as "
         "'Ssl://svc:***@broker.example:8884'"},
        {"TCP://h:1884", "", "tcp host h port 1884 as 'TCP://h:1884'"},
        {"Mqtt://h", "", "tcp host h port 1883 as 'Mqtt://h'"},
        {"UNIX:///run/m.sock", "", "unix path /run/m.sock as 'UNIX:///run/m.sock'"},
        // Without a scheme: TCP.
        {"broker.local:1884", "", "tcp host broker.local port 1884 as 'broker.local:1884'"},
        {"broker.local", "", "tcp host broker.local port 1883 as 'broker.local'"},
        {"[::1]:1884", "", "tcp host ::1 port 1884 as '[::1]:1884'"},
        {"svc:Bare-Jx4z@127.0.0.1:1883", "Bare-Jx4z",
         "tcp host 127.0.0.1 port 1883 user svc password Bare-Jx4z as 'svc:***@127.0.0.1:1883'"},
        // A user called like a scheme needs the scheme.
        {"tcp://mqtts:Nm-Qv8d@h", "Nm-Qv8d",
         "tcp host h port 1883 user mqtts password Nm-Qv8d as 'tcp://mqtts:***@h'"},

        // A typo that would turn TLS (or any scheme) into plain TCP.
        {"mqtts//user:pw-Zk3v@host:8883", "pw-Zk3v",
         "refused 'mqtts//***@host:8883': the scheme must be followed by ://"},
        {"ssl//user:pw-Gb5n@host:8883", "pw-Gb5n",
         "refused 'ssl//***@host:8883': the scheme must be followed by ://"},
        {"tcp//h:1883", "", "refused 'tcp//h:1883': the scheme must be followed by ://"},
        {"MQTTS//host", "", "refused 'MQTTS//host': the scheme must be followed by ://"},
        {"mqtts:ctl:secret@localhost:28893", "secret",
         "refused 'mqtts:***@localhost:28893': the scheme must be followed by ://"},
        {"Mqtts:user:Pw-Hy6m@host", "Pw-Hy6m",
         "refused 'Mqtts:***@host': the scheme must be followed by ://"},
        {"MQTTS:user:Pw-Rc2w@host", "Pw-Rc2w",
         "refused 'MQTTS:***@host': the scheme must be followed by ://"},
        {"SSL:user:Pw-Fd9k@host", "Pw-Fd9k", "refused 'SSL:***@host': the scheme must be followed by ://"},
        {"mqtts:broker.example", "", "refused 'mqtts:broker.example': the scheme must be followed by ://"},
        {"mqtts:8883", "", "refused 'mqtts:8883': the scheme must be followed by ://"},
        {"mqtts:Nm-Qv8d@h", "Nm-Qv8d", "refused 'mqtts:***@h': the scheme must be followed by ://"},
        {"Mqtt:svc:Pw-Ls4t@h", "Pw-Ls4t", "refused 'Mqtt:***@h': the scheme must be followed by ://"},
        {"unix:/run/m.sock", "", "refused 'unix:/run/m.sock': the scheme must be followed by ://"},
        // "://" after what is not a scheme.
        {"://h", "", "refused ':***': no scheme before :// (tcp, mqtt, mqtts, ssl or unix)"},
        {"controller:s3c://retPW@127.0.0.1:1883", "s3c://retPW",
         "refused '***@127.0.0.1:1883': no scheme before :// (tcp, mqtt, mqtts, ssl or unix)"},

        // A password without '@' and a host: what follows the first ':' is not shown.
        {"mqtt://controller:s3cretPW", "s3cretPW",
         "refused 'mqtt://controller:***': the port is not a number from 1 to 65535"},
        {"mqtt://controller:987654", "987654",
         "refused 'mqtt://controller:***': the port is not a number from 1 to 65535"},
        {"mqtt://c:pw-Xe7j:127.0.0.1:1883", "pw-Xe7j",
         "refused 'mqtt://c:***': a ':' too many: a user and password need '@' before the host"},
        {"user:pw-Wd3s/host", "pw-Wd3s", "refused 'user:***': the port is not a number from 1 to 65535"},
        {"tcp://host:notaport", "", "refused 'tcp://host:***': the port is not a number from 1 to 65535"},

        // Other faults.
        {"http://u:secret@127.0.0.1:80", "secret", "refused 'http://***@127.0.0.1:80': unknown scheme"},
        {"mqtts://u:secret@host:70000", "secret",
         "refused 'mqtts://***@host:70000': the port is not a number from 1 to 65535"},
        {"tcp://:1883", "", "refused 'tcp://:1883': no host"},
        {"tcp://[::1", "", "refused 'tcp://[::1': no closing bracket"},
        {"tcp://u:sec%2@h", "sec%2", "refused 'tcp://***@h': bad percent-encoding in the password"},
        {"tcp://:secret@h", "secret", "refused 'tcp://***@h': a user part without a user name"},
        {"unix://run/m.sock", "", "refused 'unix://run/m.sock': the socket's path must be absolute"},
        {"unix://", "", "refused 'unix://': the socket's path must be absolute"},
        // A raw '/' in the password hides the user part; the record still does not show it.
        {"unix://ctl:pa/secret@/run/mosquitto/mqtt.sock", "pa/secret",
         "refused 'unix://***@/run/mosquitto/mqtt.sock': the socket's path must be absolute"},
        {long_path, "", "refused '" + long_path.substr(0, 200) + "…': the socket's path is too long"},
        {"tcp://::1", "", "refused 'tcp://::1': an IPv6 address needs brackets: [::1]:1883"},
        {"tcp://[nope]:1883", "", "refused 'tcp://[nope]:1883': no IPv6 address between the brackets"},
        {"tcp://bad host", "", "refused 'tcp://bad host': the host is neither a host name nor an IP address"},
        {"tcp://127.0.0.1%00", "",
         "refused 'tcp://127.0.0.1%00': the host is neither a host name nor an IP address"},
        {"tcp://" + long_host, "",
         "refused 'tcp://" + long_host.substr(0, 194) + "…': the host name is longer than 253 bytes"},
        {"tcp://u%00:secret@h", "secret",
         "refused 'tcp://***@h': the user name is not UTF-8, or holds a zero byte"},
        {"tcp://u%FF@h", "", "refused 'tcp://***@h': the user name is not UTF-8, or holds a zero byte"},
    };
    for (const auto& c : cases) {
        std::string got;
        std::string shown;  // what a record can show of the address
        try {
            const auto a = mq::parse_broker_address(c.address);
            got = describe(a);
            shown = a.uri;
            EXPECT_EQ(piece_shown(shown, a.password.view()), "") << c.address;  // as decoded too
        } catch (const mq::MqttError& e) {
            shown = e.what();
            const std::string head = "Unsupported broker address ";
            if (e.code() == mq::MqttError::Code::bad_address && shown.compare(0, head.size(), head) == 0 &&
                shown.size() >= head.size() + use.size() &&
                shown.compare(shown.size() - use.size(), use.size(), use) == 0) {
                got = "refused " + shown.substr(head.size(), shown.size() - head.size() - use.size());
            } else {
                got = "an error of another form: " + shown;
            }
        }
        EXPECT_EQ(got, c.expected) << c.address;
        EXPECT_EQ(piece_shown(shown, c.password), "") << c.address << " shows " << shown;
    }
}

TEST(BrokerAddress, ThePasswordInTheEnvironmentIsWrittenOver) {
    const char* const before = std::getenv("MQTT_BROKER");
    const std::string saved = before ? before : "";
    struct Case {
        std::string entry;
        const char* after;
    };
    const Case cases[] = {
        {"MQTT_BROKER=tcp://svc:Env-Pq5r@127.0.0.1:1883", "tcp://svc:***@127.0.0.1:1883"},
        {"MQTT_BROKER=svc:p%40ss@w@h", "svc:***@h"},
        {"MQTT_BROKER=tcp://svc:pw@h", "tcp://svc:**@h"},  // shorter than ***: as long as it was
        {"MQTT_BROKER=unix://u:Env-Tm8x@/run/m.sock", "unix://u:***@/run/m.sock"},
        {"MQTT_BROKER=mqtt://reader@h", "mqtt://reader@h"},
        {"MQTT_BROKER=mqtts//u:pw-Zk3v@h", "mqtts//u:pw-Zk3v@h"},  // refused: the service has ended
    };
    for (const auto& c : cases) {
        std::vector<char> entry(c.entry.begin(), c.entry.end());
        entry.push_back('\0');
        ::putenv(entry.data());  // the environment holds this buffer itself, as one from exec
        mq::hide_broker_password_in_environment();
        EXPECT_STREQ(std::getenv("MQTT_BROKER"), c.after) << c.entry;
        const std::size_t end = std::strlen(entry.data());
        for (std::size_t i = end; i < entry.size(); ++i) EXPECT_EQ(entry[i], '\0') << c.entry << " at " << i;
        ::unsetenv("MQTT_BROKER");
    }
    if (before) ::setenv("MQTT_BROKER", saved.c_str(), 1);
}
