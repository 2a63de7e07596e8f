#include "shell/process_state.h"

namespace ruvo::shell {

std::atomic<std::uint64_t> connectGen{0};
std::atomic<bool> quitting{false};
std::atomic<Duration> selftestHold{Duration::zero()};

}  // namespace ruvo::shell
