package com.tessaro.runtime;

// Stand-in for the runtime's clock: every call advances by 7 ms, so method
// times are predictable.
public class Callback {
    private static long now;

    public static long getUptimeMs() {
        now += 7;
        return now;
    }
}
