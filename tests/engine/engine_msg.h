// Engine messages written as the test host's text, so that tests read like the wire: the text is
// parsed and encoded by the test host's own codec and the bytes parsed by the engine's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "tools/peer_common/host_msg.h"

inline std::unique_ptr<CMsg2> EngineMsg(const std::string& text) {
    fakehost::Msg msg;
    std::string error;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &bytes, &error)) << text << ": " << error;
    auto engine = std::make_unique<CMsg2>();
    EXPECT_EQ(engine->Parse(bytes.data(), bytes.size()), bytes.size()) << text;
    return engine;
}
