// Which port a TLS connection to a data node goes to: the map entry's own
// TLS port ("sslDirect") first, else the node_port setting, else the
// entry's data port; without TLS always the data port.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "core/instance.h"
#include "operation_recorder.h"
#include "scripted_peer.h"

namespace {

using tvk::test::get_cmd;
using tvk::test::OperationRecorder;
using tvk::test::ScriptedPeer;

// Runs one get per table row against two scripted peers, one on the entry's data port and one on
// its TLS port, and tells which port was chosen by which peer accepted a connection. Each row
// hands a one-node map straight to a fresh instance, so no bootstrap takes place. The get has to
// fail, because both peers close after the hello. The accept counts are read once the instance is
// destroyed.
TEST(TlsPorts, TlsPortComesFromTheMapThenTheSettingThenTheEntry) {
    struct Case {
        const char *name;
        bool tls;
        bool map_names_tls_port;
        bool setting;
        // Which peer the connection must reach: the data port's or the TLS
        // port's.
        bool reaches_tls_port;
    };
    const Case cases[] = {
        {"map's sslDirect", true, true, false, true},
        {"map's sslDirect over the setting", true, true, true, true},
        {"the setting", true, false, true, true},
        {"the entry's port", true, false, false, false},
        {"clear text ignores both", false, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer data(ScriptedPeer::Script::close_after_hello);
        ScriptedPeer tls_port(ScriptedPeer::Script::close_after_hello);
        ASSERT_TRUE(data.ok() && tls_port.ok());
        tvk_tls_options_t tls{};
        tls.v.v0.nodes = c.tls ? 1 : 0;
        tls.v.v0.insecure_skip_verification = 1;
        // Zero stands for no setting, so the fourth row, with no sslDirect either, falls through
        // to the data port.
        tls.v.v0.node_port = c.setting ? tls_port.port() : 0;
        tvk_create_options_t options{};
        options.version = 2;
        options.v.v2.host = "127.0.0.1:1";
        options.v.v2.tls = &tls;
        tvk_t instance = nullptr;
        ASSERT_EQ(tvk_create(&instance, &options), TVK_SUCCESS);
        tvk_set_timeout(instance, 1000000);
        const std::string ports =
            "\"direct\": " + std::to_string(data.port()) +
            (c.map_names_tls_port ? ", \"sslDirect\": " + std::to_string(tls_port.port()) : "");
        // Both vbuckets name server 0 as master and there are no replicas, so whatever the key
        // hashes to, the get goes to this one node.
        const std::string map = R"({"name": "default", "nodeLocator": "vbucket",
          "nodes": [{"hostname": "127.0.0.1:8091", "ports": {)" +
                                ports + R"(}}],
          "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 0,
            "serverList": ["127.0.0.1:)" +
                                std::to_string(data.port()) + R"("], "vBucketMap": [[0], [0]]}})";
        tvk_config_received(instance, map.c_str());
        ASSERT_NE(instance->vbucket_config, nullptr);
        {
            OperationRecorder recorder(instance);
            EXPECT_NE(recorder.one(tvk_get, get_cmd("k")).error, TVK_SUCCESS);
        }
        tvk_destroy(instance);
        // Checking both peers also catches a connection to the wrong port followed by one to the
        // right port.
        EXPECT_EQ(tls_port.accepted() > 0, c.reaches_tls_port);
        EXPECT_EQ(data.accepted() > 0, !c.reaches_tls_port);
    }
}

}  // namespace
