// The sealed records of a client root as the program reads and writes them,
// for tests that check from outside what it left or plant what it must open:
//   sealed_record read ROOT NAME       prints the record's JSON (status 1 and
//                                      nothing when there is none)
//   sealed_record write ROOT NAME FILE seals the JSON in FILE as the record
//   sealed_record unprotect FILE       prints the bytes sealed in FILE, as the
//                                      account's sealing opens them
// Any refusal: its message on standard error and status 2.
#include "beta_install/sealed_record.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/arguments.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/sealing.h"
#include "platform/utf8_path.h"

namespace {

std::string read_whole(const std::string& path) {
  return beta::platform::read_file(beta::platform::path_from_utf8(path));
}

// Writes `bytes` as they are: standard output is put in byte mode first.
void print(const std::string& bytes) {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args = beta::platform::command_arguments(argc, argv);
    if (args.size() == 3 && args[0] == "read") {
      const auto value = beta::read_sealed(beta::platform::path_from_utf8(args[1]), args[2]);
      if (!value) return 1;
      print(beta::json::dump(*value, beta::json::Separators::compact));
      return 0;
    }
    if (args.size() == 4 && args[0] == "write") {
      beta::write_sealed(beta::platform::path_from_utf8(args[1]), args[2], beta::json::parse(read_whole(args[3])));
      return 0;
    }
    if (args.size() == 2 && args[0] == "unprotect") {
      print(beta::platform::Sealer().unseal(read_whole(args[1])));
      return 0;
    }
    std::fputs("usage: sealed_record read ROOT NAME | write ROOT NAME FILE | unprotect FILE\n", stderr);
    return 64;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
