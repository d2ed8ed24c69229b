// The filter generator's proof that the running stage as installed, stacked
// on the loading stage, decides every call as the running stage's own
// allowlist does.
#pragma once

#include <linux/filter.h>
#include <string>
#include <vector>

namespace zun_sandbox {

// Runs the programs on every call number of both conventions (and beyond),
// each argument in turn set to each value that the rules compare with (and
// its neighbours, high words, masks), and pairs of arguments set together.
// False, with the first call decided differently, when one is.
bool stacking_matches(const std::vector<sock_filter> &loading, const std::vector<sock_filter> &running,
                      const std::vector<sock_filter> &running_allowlist, std::string &mismatch);

} // namespace zun_sandbox
