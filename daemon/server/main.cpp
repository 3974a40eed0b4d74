// woxdaemon's entry point. The command line and the server are not wired yet.
#include <cstdio>

int main() {
    std::fputs("woxdaemon: start-up is not built yet\n", stderr);
    return 1;
}
