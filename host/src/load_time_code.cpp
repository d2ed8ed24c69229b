// Reading what the dynamic loader would run of a module, or leave writable
// and executable, from the file alone: dlopen runs initialisers and indirect
// function resolvers before the caller gets control back, so they must be
// found before it.
#include "zun_host/load_time_code.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zun_host {
namespace {

// The C library's parts, which the runner has loaded before any module.
constexpr std::string_view kProvidedLibraries[] = {"libc.so.6",       "libm.so.6",  "libdl.so.2",
                                                   "libpthread.so.0", "librt.so.1", "ld-linux-x86-64.so.2"};
constexpr const char *kInitialiserWhy =
    "a global object with a dynamic initialiser runs code at load; make it constexpr or local to the call";
constexpr const char *kLoaderCallWhy = "the loader would call it before any call of the module";
constexpr const char *kFinaliserWhy =
    "the process would call it at exit, outside any call of the module; a destructor function or a static "
    "object's destructor must go";
constexpr const char *kExecutableWhy = "memory the module could write code into and run it, which no fuel counts";

class File {
public:
  explicit File(int fd) : fd_(fd) {}
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File() { ::close(fd_); }

  bool stat() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_size <= 0)
      return false;
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
  }

  // `count` objects of type T at `offset`; false when they do not lie inside the file.
  template <class T> bool read(uint64_t offset, uint64_t count, std::vector<T> &out) const {
    if (offset > size_ || count > (size_ - offset) / sizeof(T))
      return false;
    out.resize(count);
    char *bytes = reinterpret_cast<char *>(out.data());
    for (uint64_t done = 0, total = count * sizeof(T); done < total;) {
      const ssize_t got = ::pread(fd_, bytes + done, total - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      done += static_cast<uint64_t>(got);
    }
    return true;
  }

private:
  int fd_;
  uint64_t size_ = 0;
};

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string entries(uint64_t bytes) {
  const uint64_t count = bytes / sizeof(Elf64_Addr);
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// The file offset of the `size` bytes at virtual address `address`, from the
// loadable segments; false when no segment's file bytes hold all of them.
bool file_offset(const std::vector<Elf64_Phdr> &segments, uint64_t address, uint64_t size, uint64_t &offset) {
  for (const Elf64_Phdr &segment : segments)
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr <= segment.p_filesz &&
        size <= segment.p_filesz - (address - segment.p_vaddr)) {
      offset = segment.p_offset + (address - segment.p_vaddr);
      return true;
    }
  return false;
}

// What the program headers show: an executable stack and segments both
// writable and executable; the dynamic segment, null when there is none.
const Elf64_Phdr *check_segments(const std::vector<Elf64_Phdr> &segments, std::vector<std::string> &found) {
  bool stack_described = false;
  const Elf64_Phdr *dynamic_segment = nullptr;
  for (const Elf64_Phdr &segment : segments) {
    if (segment.p_type == PT_GNU_STACK) {
      stack_described = true;
      if ((segment.p_flags & PF_X) != 0)
        found.push_back(std::string("an executable stack (PT_GNU_STACK) (") + kExecutableWhy + ")");
    } else if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0 && (segment.p_flags & PF_X) != 0) {
      found.push_back("a segment both writable and executable at " + hex(segment.p_vaddr) + " (" + kExecutableWhy +
                      ")");
    } else if (segment.p_type == PT_DYNAMIC) {
      dynamic_segment = &segment;
    }
  }
  // The loader gives a module without the header an executable stack.
  if (!stack_described)
    found.push_back(std::string("no PT_GNU_STACK header, which asks for an executable stack (") + kExecutableWhy + ")");
  return dynamic_segment;
}

// The dynamic section's entries that the checks below read.
struct DynamicEntries {
  uint64_t rela = 0, rela_size = 0, plt_rela = 0, plt_rela_size = 0, symbols = 0, strings = 0, strings_size = 0;
  std::vector<uint64_t> needed;
  bool plt_is_rela = true;
  bool text_relocations = false;
};

// Notes each load-time or exit-time function that the dynamic section names.
void check_dynamic_entry(const Elf64_Dyn &entry, DynamicEntries &d, std::vector<std::string> &found) {
  const uint64_t value = entry.d_un.d_val;
  switch (entry.d_tag) {
  case DT_INIT:
    found.push_back(std::string("an initialisation function (DT_INIT) (") + kLoaderCallWhy + ")");
    break;
  case DT_FINI:
    found.push_back(std::string("a finalisation function (DT_FINI) (") + kFinaliserWhy + ")");
    break;
  case DT_PREINIT_ARRAY:
    found.push_back(std::string("pre-initialisers (DT_PREINIT_ARRAY) (") + kLoaderCallWhy + ")");
    break;
  case DT_INIT_ARRAYSZ:
    if (value != 0)
      found.push_back("load-time initialisers (DT_INIT_ARRAY, " + entries(value) + ") (" + kInitialiserWhy + ")");
    break;
  case DT_FINI_ARRAYSZ:
    if (value != 0)
      found.push_back("exit-time finalisers (DT_FINI_ARRAY, " + entries(value) + ") (" + kFinaliserWhy + ")");
    break;
  case DT_TEXTREL:
    d.text_relocations = true;
    break;
  case DT_FLAGS:
    d.text_relocations |= (value & DF_TEXTREL) != 0;
    break;
  case DT_RELA:
    d.rela = value;
    break;
  case DT_RELASZ:
    d.rela_size = value;
    break;
  case DT_JMPREL:
    d.plt_rela = value;
    break;
  case DT_PLTRELSZ:
    d.plt_rela_size = value;
    break;
  case DT_PLTREL:
    d.plt_is_rela = value == DT_RELA;
    break;
  case DT_SYMTAB:
    d.symbols = value;
    break;
  case DT_STRTAB:
    d.strings = value;
    break;
  case DT_STRSZ:
    d.strings_size = value;
    break;
  case DT_NEEDED:
    d.needed.push_back(value);
    break;
  default:
    break;
  }
}

// Another library's initialisers would run at load as the module's own:
// only those the runner has loaded already, whose load runs nothing new.
// False when the file is damaged.
bool check_dependencies(File &file, const std::vector<Elf64_Phdr> &segments, const DynamicEntries &d,
                        std::vector<std::string> &found) {
  if (d.needed.empty())
    return true;
  uint64_t offset = 0;
  std::vector<char> names;
  if (!file_offset(segments, d.strings, d.strings_size, offset) || !file.read(offset, d.strings_size, names))
    return false;
  for (uint64_t at : d.needed) {
    if (at >= names.size())
      return false;
    const std::string name(names.data() + at, ::strnlen(names.data() + at, names.size() - at));
    if (std::find(std::begin(kProvidedLibraries), std::end(kProvidedLibraries), name) == std::end(kProvidedLibraries))
      found.push_back("a dependency on " + name +
                      " (a library the runner does not load itself, whose initialisers "
                      "would run at load)");
  }
  return true;
}

// An indirect function's resolver is module code that the loader calls
// while it relocates: an IRELATIVE relocation, or one against a symbol the
// module defines as an indirect function. Nothing when the file is damaged.
std::optional<bool> has_indirect_function(File &file, const std::vector<Elf64_Phdr> &segments,
                                          const DynamicEntries &d) {
  bool indirect = false;
  std::vector<Elf64_Rela> relocations;
  for (const auto &[address, size] : {std::pair{d.rela, d.rela_size}, std::pair{d.plt_rela, d.plt_rela_size}}) {
    if (size == 0)
      continue;
    uint64_t offset = 0;
    std::vector<Elf64_Rela> table;
    if (!file_offset(segments, address, size, offset) || !file.read(offset, size / sizeof(Elf64_Rela), table))
      return std::nullopt;
    relocations.insert(relocations.end(), table.begin(), table.end());
  }
  // The symbols the relocations name, read at once: the table's length is in
  // no dynamic entry, but no relocation names a symbol past its end.
  uint64_t most_symbols = 0;
  for (const Elf64_Rela &relocation : relocations) {
    indirect |= ELF64_R_TYPE(relocation.r_info) == R_X86_64_IRELATIVE;
    most_symbols = std::max<uint64_t>(most_symbols, ELF64_R_SYM(relocation.r_info) + 1);
  }
  if (!indirect && most_symbols > 1) {
    uint64_t offset = 0;
    std::vector<Elf64_Sym> table;
    if (most_symbols > UINT64_MAX / sizeof(Elf64_Sym) ||
        !file_offset(segments, d.symbols, most_symbols * sizeof(Elf64_Sym), offset) ||
        !file.read(offset, most_symbols, table))
      return std::nullopt;
    for (const Elf64_Rela &relocation : relocations) {
      const Elf64_Sym &symbol = table[ELF64_R_SYM(relocation.r_info)];
      indirect |= ELF64_R_SYM(relocation.r_info) != 0 && ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC &&
                  symbol.st_shndx != SHN_UNDEF;
    }
  }
  return indirect;
}

} // namespace

Expected<std::vector<std::string>> load_time_code(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error{"cannot read module " + path + ": " + std::strerror(errno)};
  File file(fd);
  const Error not_elf{"module " + path + " is not a loadable shared library: not a 64-bit ELF file"};
  const Error damaged{"module " + path + " is not a loadable shared library: its program headers are damaged"};
  std::vector<Elf64_Ehdr> header;
  if (!file.stat() || !file.read(0, 1, header) || std::memcmp(header[0].e_ident, ELFMAG, SELFMAG) != 0 ||
      header[0].e_ident[EI_CLASS] != ELFCLASS64)
    return not_elf;
  std::vector<Elf64_Phdr> segments;
  if (header[0].e_phentsize != sizeof(Elf64_Phdr) || !file.read(header[0].e_phoff, header[0].e_phnum, segments))
    return damaged;

  std::vector<std::string> found;
  const Elf64_Phdr *dynamic_segment = check_segments(segments, found);
  if (dynamic_segment == nullptr)
    return Error{"module " + path + " is not a loadable shared library: it has no dynamic section"};
  std::vector<Elf64_Dyn> dynamic;
  if (!file.read(dynamic_segment->p_offset, dynamic_segment->p_filesz / sizeof(Elf64_Dyn), dynamic))
    return damaged;
  DynamicEntries d;
  for (const Elf64_Dyn &entry : dynamic) {
    check_dynamic_entry(entry, d, found);
    if (entry.d_tag == DT_NULL)
      break;
  }
  if (!check_dependencies(file, segments, d, found))
    return damaged;
  if (d.text_relocations)
    found.push_back("text relocations (DT_TEXTREL) (the loader would write into the module's code; build it as "
                    "position-independent code)");
  if (!d.plt_is_rela)
    return damaged;
  const std::optional<bool> indirect = has_indirect_function(file, segments, d);
  if (!indirect)
    return damaged;
  if (*indirect)
    found.push_back(std::string("an indirect function (STT_GNU_IFUNC), whose resolver the loader calls (") +
                    kLoaderCallWhy + ")");
  return found;
}

} // namespace zun_host
