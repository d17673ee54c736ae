// Placeholder until the simulator lands.
#include <cstdio>
int runS7Cli(int, char**) { std::fputs("not available yet\n", stderr); return 2; }
