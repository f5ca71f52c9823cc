/*
 * Passes the process arguments to run_main and returns its result as the exit status.
 */
#include "beta_guard/entry.h"

int main(int argc, char** argv) { return beta::run_main(argc, argv); }
