// Reading a module's imports from its ELF file, without loading it: a module
// whose imports are not allowed must not run even its loader-called code.
#include "zun_host/module_imports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zun_host {
namespace {

// The module import list, compiled in (cmake/module_imports.list).
constexpr std::string_view kAllowedImports[] = {
#include "module_imports.inc"
};

// A read-only mapping of a whole file.
class MappedFile {
public:
  MappedFile() = default;
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  ~MappedFile() {
    if (data_ != nullptr)
      ::munmap(const_cast<unsigned char *>(data_), size_);
  }

  static Expected<void> open(const std::string &path, MappedFile &out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return Error{"cannot read module " + path + ": " + std::strerror(errno)};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) {
      ::close(fd);
      return Error{"module " + path + " is not a loadable shared library: it is empty or unreadable"};
    }
    void *data = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED)
      return Error{"cannot read module " + path + ": " + std::strerror(errno)};
    out.data_ = static_cast<const unsigned char *>(data);
    out.size_ = static_cast<size_t>(info.st_size);
    return {};
  }

  // The object of type T at `offset`, or null when it does not lie inside the file.
  template <class T> const T *at(uint64_t offset, uint64_t count = 1) const {
    if (offset > size_ || count > (size_ - offset) / sizeof(T))
      return nullptr;
    return reinterpret_cast<const T *>(data_ + offset);
  }

private:
  const unsigned char *data_ = nullptr;
  size_t size_ = 0;
};

} // namespace

Expected<std::vector<std::string>> dynamic_imports(const std::string &path) {
  MappedFile file;
  if (auto opened = MappedFile::open(path, file); !opened)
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
    const bool allowed = std::find(std::begin(kAllowedImports), std::end(kAllowedImports), name) !=
                             std::end(kAllowedImports) ||
                         std::find(also_allowed.begin(), also_allowed.end(), name) != also_allowed.end();
    if (!allowed && std::find(refused.begin(), refused.end(), name) == refused.end())
      refused.push_back(name);
  }
  return refused;
}

} // namespace zun_host
