// Placeholder until the simulator lands.
#include <cstdio>
int runWmsCli(int, char**) { std::fputs("not available yet\n", stderr); return 2; }
