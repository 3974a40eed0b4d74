package com.tessaro.runtime;

// The runtime class's four hooks, empty: instrumented classes link and run
// against it without the agent.
public final class Callback {
    private Callback() {}

    public static long kpxMethodEntry(int method, long counter) {
        return 0;
    }

    public static void kpxMethodExit(int method, long state) {}

    public static void kpxMethodLine(int line, long state) {}

    public static int kpxInit(Object object, int state, int classMethod, short line, long counter) {
        return state;
    }
}
