#pragma once
// The gamepad tests' common ground: SDL started, every port empty at the
// start of each test, and reads that see what the test just did.
#include <gtest/gtest.h>

#include <functional>

#include "input/gamepads.h"
#include "input/tests/virtual_pad.h"

namespace input_test {

// Reads `port` once SDL's clock has moved on (so that the read pumps).
PadState ReadPort(uint32_t port);

// The connected ports as bits, read anew.
uint32_t ConnectedPorts();

// Polls `condition` every few milliseconds for up to `milliseconds`.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 3000);

class PadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitInput();
    ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0; })) << "a pad of an earlier test is still plugged in";
  }
};

}  // namespace input_test
