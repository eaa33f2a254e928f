// In-process runs that end: the end-of-run step throws instead of ending the
// test process, and the run state is fresh for every test that uses it.
#pragma once

#include <functional>

namespace qm::test {

struct RunEnded {
    int status;
};

// While alive, a run that ends throws RunEnded; on destruction the run state
// is reset.
class EndsInProcess {
public:
    EndsInProcess();
    ~EndsInProcess();
    EndsInProcess(const EndsInProcess&) = delete;
    EndsInProcess& operator=(const EndsInProcess&) = delete;
};

// Runs `step`; returns the status it ended the run with, or -1 if it returned.
int status_of(const std::function<void()>& step);

}  // namespace qm::test
