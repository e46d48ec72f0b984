// Process entry of korvane-agent.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::puts("korvane-agent " KORVANE_VERSION);
    return 0;
}
