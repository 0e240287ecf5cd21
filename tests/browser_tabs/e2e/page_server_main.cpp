// The page server as a program, for the scripted chain test:
//
//   tab_page_server serve MEDIA_DIR STATE_DIR PORT_FILE   (until killed)
//   tab_page_server open-tab DEVTOOLS_PORT URL            (status 0: opened)
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "e2e/page_server.hpp"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "open-tab" && argc == 4) {
    return tunewell::testing::open_tab(static_cast<uint16_t>(std::stoi(argv[2])), argv[3]) ? 0 : 1;
  }
  if (mode != "serve" || argc != 5) {
    std::fprintf(stderr,
                 "usage: tab_page_server serve MEDIA STATE PORT_FILE | open-tab PORT URL\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  tunewell::testing::PageServer server(argv[2], std::string(argv[3]));
  std::ofstream(std::string(argv[4]) + ".part") << server.port() << "\n";
  std::rename((std::string(argv[4]) + ".part").c_str(), argv[4]);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
