#pragma once

#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

// FIFOs planted where the program expects a file. Code that opens one the way
// it opens a file stalls until a writer comes; these helpers let a test show
// that the code under test returns at once, without ever depending on time to
// pass: the deadline below only turns a hang into a failure.
namespace beta::test {

// Creates a FIFO at `path`, creating its parent directories.
void make_fifo(const std::filesystem::path& path);

// Opens `fifo` for writing without waiting and closes it again: a reader
// blocked in its open of `fifo` then sees the end of the data and returns.
void release_fifo_readers(const std::filesystem::path& fifo);

// Returns what `work` returns (or rethrows what it throws), running it on a
// thread of its own while `fifo` has no writer. When it has not returned after
// a generous deadline it is blocked on the FIFO: the test fails, and the
// FIFO's readers are released so that the test ends.
template <typename Work>
auto finishes_despite_fifo(const std::filesystem::path& fifo, Work work) -> decltype(work()) {
  auto result = std::async(std::launch::async, std::move(work));
  if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) release_fifo_readers(fifo);
  }
  return result.get();
}

}  // namespace beta::test
