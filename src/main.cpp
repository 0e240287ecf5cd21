#include "lib.hpp"

int main() {
  tunewell::run();
}
