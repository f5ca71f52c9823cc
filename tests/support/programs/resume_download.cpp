// Downloads one target with the resumable fetcher, as a stage run would, so a
// test can kill it in the middle of a range. Usage:
//   resume_download <cache> <target base> <url> <length> <segment> <ca.pem> <out>
// Says "downloading <bytes>" on standard output after every piece saved, and
// "done" once the whole file is written to <out>.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "beta_resume/resume_fetcher.h"
#include "platform/arguments.h"
#include "platform/utf8_path.h"

int main(int argc, char** argv) {
  try {
    // Paths as UTF-8 text, which on Windows the narrow argv is not.
    const std::vector<std::string> args = beta::platform::command_arguments(argc, argv);
    if (args.size() != 7) return 64;
    std::ifstream ca_file(beta::platform::path_from_utf8(args[5]), std::ios::binary);
    beta::ResumeSettings settings;
    settings.https.extra_ca_pem.assign(std::istreambuf_iterator<char>(ca_file), {});
    settings.segment = std::strtoull(args[4].c_str(), nullptr, 10);
    settings.threshold = settings.segment;
    settings.report = [](std::uint64_t current, std::uint64_t, beta::TransferState state) {
      if (state != beta::TransferState::downloading) return;
      std::printf("downloading %llu\n", static_cast<unsigned long long>(current));
      std::fflush(stdout);
    };
    beta::ResumeFetcher fetcher(beta::platform::path_from_utf8(args[0]), args[1], std::move(settings));
    const auto download = fetcher.download_file(args[2], std::strtoull(args[3].c_str(), nullptr, 10));
    std::ofstream out(beta::platform::path_from_utf8(args[6]), std::ios::binary);
    std::vector<std::byte> buffer(1 << 16);
    while (const std::size_t n = download->read(buffer))
      out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    out.close();
    download->accept();
    std::puts("done");
    return 0;
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 2;
  }
}
