#pragma once

namespace beta {

// Runs the program on its command line and returns the exit status: 0 when the
// run completed, 2 on any failure (the failure's text and a line end are then
// on standard error).
int run_main(int argc, char** argv);

}  // namespace beta
