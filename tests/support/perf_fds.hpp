#pragma once
// Perf event descriptors this process holds (the rings of the BPF readers),
// to show that a reader closes every ring it opened.

namespace korvane::test {

int perf_fds();

}  // namespace korvane::test
