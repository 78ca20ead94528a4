#include "run.h"

int main(int argc, char** argv) {
  return vosket::run(argc, argv);
}
