// Prints every thread of the prefix (this program's own excepted) that is
// suspended, one "pid:tid" a line; exit code 0 when there is none. The
// console stop check runs it once the console program has ended.
#include <cstdio>

#include "cli_run.h"

int main() {
    const auto suspended = corvalent::testing::SuspendedThreads();
    for (const std::string& thread : suspended) std::printf("%s\n", thread.c_str());
    return suspended.empty() ? 0 : 1;
}
