// Output conventions: one line per call, flushed at once; failures end the
// process with status 1.
#pragma once

#include <string>

namespace kestrine {

void print_out(const std::string& line);
// No line is printed by another thread after this (a line being printed
// is waited for, at most 2 s); for the thread that is about to end the
// process while others may still print.
void end_output();
void print_err(const std::string& line);
[[noreturn]] void fail(const std::string& message);
[[noreturn]] void failf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Shortest text that reads back as the same double.
std::string fmt_double(double value);

}  // namespace kestrine
