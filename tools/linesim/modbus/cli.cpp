// Placeholder until the simulator lands.
#include <cstdio>
int runModbusCli(int, char**) { std::fputs("not available yet\n", stderr); return 2; }
