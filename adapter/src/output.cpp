#include "output.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kestrine {

void print_out(const std::string& line) {
  // The whole line under one hold of the stream: a thread that ends the
  // process takes the hold first (see end_output).
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fputc_unlocked('\n', stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

void end_output() {
  // The exit flushes stdout without taking its lock: a line another thread
  // is still printing would be written twice, or cut. Waiting for the hold
  // lets that line finish; keeping it stops the next one. A reader that has
  // stopped reading is not waited for long.
  for (int tries = 0; tries < 200; ++tries) {
    if (ftrylockfile(stdout) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void print_err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void fail(const std::string& message) {
  print_err(message);
  std::exit(1);
}

namespace {

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::vector<char> text(static_cast<size_t>(size) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<size_t>(size));
}

}  // namespace

void failf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  fail(message);
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

std::string fmt_double(double value) {
  char text[32];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace kestrine
