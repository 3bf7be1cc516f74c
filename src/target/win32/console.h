#pragma once
// The console program's view of its own console: standard streams, UTF-8
// arguments and output, the host's name, and Ctrl+C.

#include <cstdio>
#include <string>
#include <vector>

#include "target/win32/unique_handle.h"

namespace corvalent::win32 {

// Whether the stream is a console or terminal (not a file or a pipe).
bool IsTerminal(std::FILE* stream);

// Lets the console show ANSI colour sequences written to the stream; false
// when it cannot (the caller then writes no colours).
bool EnableColourSequences(std::FILE* stream);

// The computer's NetBIOS name; empty when it cannot be read.
std::string ComputerName();

// The arguments of wmain after the program's name, as UTF-8: no name goes
// through the ANSI code page, whose best-fit mapping could make one read as
// another.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);

// While it lives, the console shows the UTF-8 the program writes; the
// console's own code page comes back when it goes.
class Utf8ConsoleOutput {
public:
    Utf8ConsoleOutput();
    ~Utf8ConsoleOutput();
    Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
    Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

private:
    unsigned previous_ = 0;  // 0: unchanged
};

// While it lives, Ctrl+C, Ctrl+Break and closing the console call `onStop`
// (on a thread of the system's) instead of ending the program. Closing the
// console ends the program once the handler returns, so the handler then
// waits, within the few seconds the system grants, until WorkFinished():
// the target's threads resumed and the report written.
class ConsoleStopHandler {
public:
    explicit ConsoleStopHandler(void (*onStop)());
    ~ConsoleStopHandler();
    ConsoleStopHandler(const ConsoleStopHandler&) = delete;
    ConsoleStopHandler& operator=(const ConsoleStopHandler&) = delete;

    void WorkFinished();

private:
    UniqueHandleOrNull finished_;
};

}  // namespace corvalent::win32
