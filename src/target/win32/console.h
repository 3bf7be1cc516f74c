#pragma once
// The console program's view of its own standard streams and host.

#include <cstdio>
#include <string>

namespace corvalent::win32 {

// Whether the stream is a console or terminal (not a file or a pipe).
bool IsTerminal(std::FILE* stream);

// Lets the console show ANSI colour sequences written to the stream; false
// when it cannot (the caller then writes no colours).
bool EnableColourSequences(std::FILE* stream);

// The computer's NetBIOS name; empty when it cannot be read.
std::string ComputerName();

}  // namespace corvalent::win32
