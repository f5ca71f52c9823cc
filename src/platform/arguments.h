#pragma once

#include <string>
#include <vector>

namespace beta::platform {

// Returns the program's command-line arguments after the program's own name,
// each as UTF-8 text, the form every path and option is read in. POSIX: the
// bytes of argv as given. Windows: the process's wide command line
// (GetCommandLineW split by CommandLineToArgvW, as the C runtime splits it),
// each argument converted from UTF-16, since the narrow argv holds the ANSI
// code page's form, in which a folder named outside that code page cannot be
// spelled at all. Throws an operating-system error when the command line
// cannot be read or holds text that is not valid UTF-16.
std::vector<std::string> command_arguments(int argc, char** argv);

}  // namespace beta::platform
