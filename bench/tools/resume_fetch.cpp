// Downloads one target with the resumable fetcher at its default settings
// (64 MiB ranges, forced to disk after each) and reads it back as the TUF
// client does, then accepts it, which deletes the partial file. Usage:
//   bench_resume_fetch <downloads dir> <target base> <url> <length> <ca.pem>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "beta_resume/resume_fetcher.h"
#include "platform/file_io.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <downloads dir> <target base> <url> <length> <ca.pem>\n", argv[0]);
    return 64;
  }
  try {
    beta::ResumeSettings settings;
    settings.https.extra_ca_pem = beta::platform::read_file(argv[5]);
    beta::ResumeFetcher fetcher(argv[1], argv[2], std::move(settings));
    const auto download = fetcher.download_file(argv[3], std::strtoull(argv[4], nullptr, 10));
    std::vector<std::byte> buffer(1 << 20);
    std::uint64_t total = 0;
    while (const std::size_t n = download->read(buffer)) total += n;
    download->accept();
    std::printf("%llu bytes\n", static_cast<unsigned long long>(total));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
