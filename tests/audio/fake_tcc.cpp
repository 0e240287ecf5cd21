// A stand-in for the private TCC framework, built as a library that tests
// load by path: the preflight answers what the test set, a request is held
// until the test answers it (on a thread of its own, like the system).
#include <string>
#include <thread>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int answer = 3;
int requests = 0;
std::string service;
void (*completion)(void*, bool) = nullptr;
void* completion_context = nullptr;
}  // namespace

EXPORT int TCCAccessPreflight(const char* name, const void*) {
  service = name;
  return answer;
}

#ifndef FAKE_TCC_WITHOUT_REQUEST
EXPORT void TCCAccessRequest(const char* name, const void*, void (*done)(void*, bool),
                             void* context) {
  ++requests;
  service = name;
  completion = done;
  completion_context = context;
}
#endif

EXPORT void fake_tcc_reset(int preflight_answer) {
  answer = preflight_answer;
  requests = 0;
  service.clear();
  completion = nullptr;
}
EXPORT int fake_tcc_requests() {
  return requests;
}
EXPORT const char* fake_tcc_service() {
  return service.c_str();
}
// Answers the pending request from another thread and waits for it.
EXPORT void fake_tcc_answer(bool granted) {
  if (completion == nullptr) return;
  std::thread([granted] { completion(completion_context, granted); }).join();
}
