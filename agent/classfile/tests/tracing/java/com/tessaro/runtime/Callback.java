package com.tessaro.runtime;

// The runtime class's four hooks, empty but for a count of the exits by
// exception: instrumented classes link and run against it without the agent.
public final class Callback {
    public static int exitsByException;

    private Callback() {}

    public static long kpxMethodEntry(int method, long counter) {
        return 0;
    }

    public static void kpxMethodExit(int method, long state) {
        if (method < 0) exitsByException++;
    }

    public static void kpxMethodLine(int line, long state) {}

    public static int kpxInit(Object object, int state, int classMethod, short line, long counter) {
        return state;
    }
}
