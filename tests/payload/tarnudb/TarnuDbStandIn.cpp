// Stand-in for the product's program tarnudb.exe: only its version resource matters.
#include <cstdio>

int wmain() {
    std::puts("tarnudb stand-in");
    return 0;
}
