// Reading a module's imports from its ELF file, without loading it: a module
// whose imports are not allowed must not run even its loader-called code.
#include "zun_host/module_imports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zun_host {
namespace {

// The module import list, compiled in (cmake/module_imports.list).
constexpr std::string_view kAllowedImports[] = {
#include "module_imports.inc"
};

// The module's file, read in the few pieces the check needs (its header,
// section headers and dynamic symbol and string tables: a few kilobytes of a
// file of a megabyte), which costs a fraction of mapping it whole and faulting
// those pages in. A piece too large to copy comes from a mapping of the file.
class ModuleFile {
public:
  ModuleFile() = default;
  ModuleFile(const ModuleFile &) = delete;
  ModuleFile &operator=(const ModuleFile &) = delete;
  ~ModuleFile() {
    if (mapping_ != nullptr)
      ::munmap(mapping_, size_);
    if (fd_ >= 0)
      ::close(fd_);
  }

  static Expected<void> open(const std::string &path, ModuleFile &out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return Error{"cannot read module " + path + ": " + std::strerror(errno)};
    out.fd_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0)
      return Error{"module " + path + " is not a loadable shared library: it is empty or unreadable"};
    out.size_ = static_cast<size_t>(info.st_size);
    return {};
  }

  // The `count` objects of type T at `offset`, valid while this lives; null
  // when they do not lie inside the file or cannot be read.
  template <class T> const T *at(uint64_t offset, uint64_t count = 1) {
    if (offset > size_ || count > (size_ - offset) / sizeof(T))
      return nullptr;
    const size_t bytes = count * sizeof(T);
    if (bytes > kMostCopied) {
      if (mapping_ == nullptr) {
        void *data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (data == MAP_FAILED)
          return nullptr;
        mapping_ = data;
      }
      return reinterpret_cast<const T *>(static_cast<const char *>(mapping_) + offset);
    }
    // (new[] aligns for every object type these hold.)
    auto &piece = pieces_.emplace_back(new char[std::max<size_t>(bytes, 1)]);
    for (size_t done = 0; done < bytes;) {
      const ssize_t got = ::pread(fd_, piece.get() + done, bytes - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return nullptr;
      done += static_cast<size_t>(got);
    }
    return reinterpret_cast<const T *>(piece.get());
  }

private:
  static constexpr size_t kMostCopied = size_t{1} << 20;
  int fd_ = -1;
  size_t size_ = 0;
  void *mapping_ = nullptr;
  std::vector<std::unique_ptr<char[]>> pieces_;
};

} // namespace

Expected<std::vector<std::string>> dynamic_imports(const std::string &path) {
  ModuleFile file;
  if (auto opened = ModuleFile::open(path, file); !opened)
    return opened.take_error();
  const Error not_elf{"module " + path + " is not a loadable shared library: not a 64-bit ELF file"};
  const Error damaged{"module " + path + " is not a loadable shared library: its symbol tables are damaged"};
  const auto *header = file.at<Elf64_Ehdr>(0);
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr))
    return not_elf;
  const auto *sections = file.at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
  if (sections == nullptr)
    return damaged;
  std::vector<std::string> imports;
  bool found_table = false;
  for (uint16_t i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr &table = sections[i];
    if (table.sh_type != SHT_DYNSYM)
      continue;
    found_table = true;
    if (table.sh_entsize != sizeof(Elf64_Sym) || table.sh_link >= header->e_shnum)
      return damaged;
    const Elf64_Shdr &strings = sections[table.sh_link];
    const auto *symbols = file.at<Elf64_Sym>(table.sh_offset, table.sh_size / sizeof(Elf64_Sym));
    const auto *names = file.at<char>(strings.sh_offset, strings.sh_size);
    if (symbols == nullptr || names == nullptr)
      return damaged;
    for (uint64_t s = 1; s < table.sh_size / sizeof(Elf64_Sym); ++s) {
      if (symbols[s].st_shndx != SHN_UNDEF || symbols[s].st_name == 0)
        continue;
      if (symbols[s].st_name >= strings.sh_size)
        return damaged;
      const char *name = names + symbols[s].st_name;
      const size_t length = ::strnlen(name, strings.sh_size - symbols[s].st_name);
      if (length == strings.sh_size - symbols[s].st_name)
        return damaged;
      imports.emplace_back(name, length);
    }
  }
  // Without one there is nothing to check the imports against.
  if (!found_table)
    return Error{"module " + path + " is not a loadable shared library: it has no dynamic symbol table"};
  return imports;
}

std::vector<std::string> disallowed_imports(const std::vector<std::string> &imports,
                                            const std::vector<std::string> &also_allowed) {
  std::vector<std::string> refused;
  for (const std::string &name : imports) {
    const bool allowed =
        std::find(std::begin(kAllowedImports), std::end(kAllowedImports), name) != std::end(kAllowedImports) ||
        std::find(also_allowed.begin(), also_allowed.end(), name) != also_allowed.end();
    if (!allowed && std::find(refused.begin(), refused.end(), name) == refused.end())
      refused.push_back(name);
  }
  return refused;
}

} // namespace zun_host
