// What zun batch and zun verify share: how many runs at a time and ahead,
// and the workers that run them, preparing each worker's next runs while its
// current one calls the module.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool.hpp"

namespace zun_tool {

inline constexpr const char *kJobsHelp =
    "runs at a time (default: SLURM_CPUS_PER_TASK when set, else the CPUs this process may use: its cgroup's CPU "
    "quota and its CPU affinity)";

// Batch records keep less of the module's own output than a single run.
inline constexpr uint64_t kBatchOutputCap = 64 * 1024;

// --jobs, or the default when it is not given.
Expected<unsigned> parse_jobs(const CLI::Option *option, const std::string &text);

using Prepared = zun_host::Expected<zun_host::PreparedRun>;

// The most runs ahead, up to `ahead`, at which the instances of `track` that
// all workers hold at once fit in memory beside the runs' own.
unsigned ahead_that_fits(const zun_host::Track &track, uint64_t memory_limit, unsigned jobs, unsigned ahead);

// Runs every item that `next` gives (none when there are no more; it is
// called under a lock, one item at a time), `jobs` at a time, until done or
// stopped. Items are taken as workers need them, so that only those in
// flight are held. Each worker starts the runners of its next `ahead` runs
// before it lets the current one call the module, so that their preparation
// overlaps the runs before (none with `ahead` 0); prepared runs left when the
// batch stops end unused.
template <class Item>
void pipelined_for(const std::function<std::optional<Item>()> &next, unsigned jobs, unsigned ahead,
                   const std::atomic<bool> &stop, const std::function<Prepared(const Item &)> &prepare,
                   const std::function<void(const Item &, Prepared)> &finish) {
  std::mutex taking;
  std::atomic<bool> exhausted{false};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < jobs; ++w)
    workers.emplace_back([&] {
      std::deque<std::pair<Item, Prepared>> prepared;
      auto claim = [&] {
        std::optional<Item> item;
        if (!stop.load() && !exhausted.load()) {
          std::lock_guard guard(taking);
          item = next();
          if (!item)
            exhausted = true;
        }
        if (!item)
          return false;
        Prepared run = prepare(*item);
        prepared.emplace_back(std::move(*item), std::move(run));
        return true;
      };
      claim();
      while (!prepared.empty() && !stop.load()) {
        auto current = std::move(prepared.front());
        prepared.pop_front();
        while (prepared.size() < ahead && claim()) {
        }
        finish(current.first, std::move(current.second));
        if (ahead == 0)
          claim();
      }
    });
  for (auto &worker : workers)
    worker.join();
}
} // namespace zun_tool
