/*
 * Passes the arguments on unchanged; the run's result becomes the exit status.
 */
#include "run.h"

int main(int argc, char** argv) {
  return static_cast<int>(vosket::run(argc, argv));
}
