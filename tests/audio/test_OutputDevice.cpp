#include <gtest/gtest.h>

#include "OutputDevice.h"

using audio::OutputDevice;

// With SDL's PipeWire driver a lost server shows only as callbacks that stop; a stream that
// has not flowed yet may be a sink still waking, and is given longer.
TEST(OutputDevice, AStreamIsLostWhenItsCallbacksStopAfterItFlowed)
{
    const double opened = 100.0;
    const struct {
        const char* what;
        double now, lastCallback;
        int callbacks;
        bool lost;
    } cases[] = {
        {"flowing, silent 0.4 s", opened + 10.4, opened + 10.0, 500, false},
        {"flowing, silent 0.6 s", opened + 10.6, opened + 10.0, 500, true},
        {"one buffer, then 2 s still", opened + 2.0, opened + 0.01, 1, false},
        {"never called back, 2 s", opened + 2.0, 0, 0, false},
        {"never called back, 6 s", opened + 6.0, 0, 0, true},
        {"two buffers, then 6 s still", opened + 6.0, opened + 0.02, 2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OutputDevice::silentTooLong(c.now, opened, c.lastCallback, c.callbacks), c.lost) << c.what;
}
