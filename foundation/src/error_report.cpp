// Error reports in one block of host memory: the interface's header, the block's
// size, then the message and the backtrace texts.
#include "zun_foundation/error_report.hpp"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>

#include "zun_foundation/text.hpp"
#include "zun_memory/host_allocator.hpp"
#include "zun_memory/memory.hpp"

namespace zun {
namespace {

struct OwnedReport {
  zun_error_report head;
  uint64_t block_size;
};

void release_report(zun_error_report *self) {
  auto *owned = reinterpret_cast<OwnedReport *>(self);
  memory::release(owned, owned->block_size, alignof(OwnedReport));
}

bool backtrace_requested() {
  const char *setting = std::getenv("ZUN_BACKTRACE");
  return setting != nullptr && (std::strcmp(setting, "1") == 0 || std::strcmp(setting, "full") == 0);
}

// One line per frame: its number, "module" and the offset in the module, and
// the nearest exported symbol when the dynamic linker knows one. Formatting a
// backtrace is metered work, so nothing in it may depend on where the module
// sits or what its file is called: the frames are named by a fixed word, not
// the file's name, and carry no absolute address. The frames end where this
// object's do: those below are the host's, and formatting them would make the
// fuel depend on how the host was built.
host_string capture_backtrace() {
  void *frames[64];
  const int count = ::backtrace(frames, 64);
  Dl_info own{};
  const bool own_known = ::dladdr(reinterpret_cast<void *>(&capture_backtrace), &own) != 0;
  host_string text;
  for (int i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<uint64_t>(frames[i]);
    Dl_info info{};
    const bool known = ::dladdr(frames[i], &info) != 0;
    const bool ours = own_known && known && info.dli_fbase == own.dli_fbase;
    if (i > 0 && !ours)
      break;
    text.append("  ");
    append_decimal(text, static_cast<uint64_t>(i));
    text.append(": ");
    if (ours) {
      text.append("module+");
      append_hex(text, address - reinterpret_cast<uint64_t>(info.dli_fbase));
      if (info.dli_sname != nullptr) {
        text.append(" (");
        text.append(info.dli_sname);
        text.append(")");
      }
    } else {
      text.append("?");
    }
    text.append("\n");
  }
  return text;
}

} // namespace

ErrorReport ErrorReport::from_message(std::string_view message) {
  host_string trace;
  if (backtrace_requested())
    trace = capture_backtrace();
  const uint64_t size = sizeof(OwnedReport) + message.size() + trace.size();
  auto *owned = static_cast<OwnedReport *>(memory::allocate_or_fail(size, alignof(OwnedReport)));
  char *texts = reinterpret_cast<char *>(owned + 1);
  std::memcpy(texts, message.data(), message.size());
  std::memcpy(texts + message.size(), trace.data(), trace.size());
  owned->head.release = release_report;
  owned->head.message = texts;
  owned->head.message_len = message.size();
  owned->head.backtrace = trace.empty() ? nullptr : texts + message.size();
  owned->head.backtrace_len = trace.size();
  owned->block_size = size;
  return ErrorReport(&owned->head);
}

} // namespace zun
