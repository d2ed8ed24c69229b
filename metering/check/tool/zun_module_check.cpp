// zun-module-check: the kit's build step. Checks a built module's imports
// against the import list and its machine code, and prints each refusal in
// the author's terms; exits 1 when there is any. A pass is kept in zun's
// cache, where the runner finds it before the module's first run.
//   zun-module-check --imports LIST [--allow-import NAME]... [--delete-refused] MODULE.so
#include "zun_module_check/module_check.hpp"
#include "zun_module_check/verdict.hpp"

#include "cache_entries.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The list's names: white space between them, '#' begins a comment.
bool read_list(const std::string &path, std::vector<std::string> &names) {
  std::ifstream in(path);
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    for (std::string word; words >> word;)
      names.push_back(word);
  }
  return true;
}

// The undefined names of the dynamic symbol table of the module's `bytes`.
bool read_imports(const std::string &bytes, std::vector<std::string> &imports) {
  if (bytes.size() < sizeof(Elf64_Ehdr))
    return false;
  const auto *header = reinterpret_cast<const Elf64_Ehdr *>(bytes.data());
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shoff + uint64_t{header->e_shnum} * sizeof(Elf64_Shdr) > bytes.size())
    return false;
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(bytes.data() + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr &table = sections[i];
    if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum)
      continue;
    const Elf64_Shdr &strings = sections[table.sh_link];
    if (table.sh_offset + table.sh_size > bytes.size() || strings.sh_offset + strings.sh_size > bytes.size())
      return false;
    const auto *symbols = reinterpret_cast<const Elf64_Sym *>(bytes.data() + table.sh_offset);
    for (uint64_t s = 1; s < table.sh_size / sizeof(Elf64_Sym); ++s)
      if (symbols[s].st_shndx == SHN_UNDEF && symbols[s].st_name != 0 && symbols[s].st_name < strings.sh_size)
        imports.emplace_back(bytes.data() + strings.sh_offset + symbols[s].st_name);
  }
  return true;
}

// The code check's pass of these bytes, which it has checked, kept for the
// runner (its code check is the one passed here).
void keep_verdict(const std::string &bytes) {
  const std::string folder = zun_host::cache::folder("module-checks");
  struct stat self {};
  if (folder.empty() || ::stat("/proc/self/exe", &self) != 0)
    return;
  const std::string digest = zun::module_check::sha256_hex(bytes);
  zun_host::cache::write_entry(folder + "/" + zun::module_check::digest_verdict_name(digest),
                               zun::module_check::digest_verdict(digest, self));
}

} // namespace

constexpr const char *kUsage =
    "usage: zun-module-check --imports LIST [--allow-import NAME]... [--delete-refused] MODULE.so\n"
    "       zun-module-check --code-only MODULE.so\n";

// The runner's use: the machine code alone (the runner checks the imports
// itself, widened by --allow-import). Each finding on a line of standard
// output; exit status 0 when there is none, 1 when there is any, 2 when the
// file cannot be checked, 3 when it is no module at all.
int check_code_only(const std::string &module, bool any_library) {
  const zun::module_check::CodeCheck checked = zun::module_check::check_code_file(module, any_library);
  if (checked.not_a_module)
    return 3;
  if (!checked.error.empty()) {
    std::printf("%s\n", checked.error.c_str());
    return 2;
  }
  for (const auto &finding : checked.report.findings)
    std::printf("%s\n", finding.text().c_str());
  return checked.report.findings.empty() ? 0 : 1;
}

int main(int argc, char **argv) {
  std::string list_path, module;
  bool delete_refused = false, code_only = false, any_library = false;
  std::vector<std::string> allowed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--imports" && i + 1 < argc)
      list_path = argv[++i];
    else if (arg == "--delete-refused")
      delete_refused = true;
    else if (arg == "--code-only")
      code_only = true;
    else if (arg == "--library") // its own tests: a library that is no module
      any_library = true;
    else if (arg == "--allow-import" && i + 1 < argc)
      allowed.emplace_back(argv[++i]);
    else if (module.empty() && arg.substr(0, 2) != "--")
      module = arg;
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (code_only && !module.empty())
    return check_code_only(module, any_library);
  if (module.empty() || list_path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!read_list(list_path, allowed)) {
    std::fprintf(stderr, "zun-module-check: cannot read the import list %s\n", list_path.c_str());
    return 2;
  }
  // Read once: the bytes checked are the bytes whose verdict is kept.
  std::ifstream in(module, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> imports;
  if (!read_imports(bytes, imports)) {
    std::fprintf(stderr, "%s: not a 64-bit ELF shared library\n", module.c_str());
    return 1;
  }
  std::vector<std::string> refused;
  for (const std::string &name : imports)
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() &&
        std::find(refused.begin(), refused.end(), name) == refused.end())
      refused.push_back(name);
  // The names with a cause first; what they pull in (std::thread brings a
  // dozen names of the C library) in one line after them.
  std::string pulled_in;
  const bool any_cause = std::any_of(refused.begin(), refused.end(), zun::module_check::has_known_cause);
  for (const std::string &name : refused) {
    if (any_cause && !zun::module_check::has_known_cause(name))
      pulled_in += (pulled_in.empty() ? "" : ", ") + zun::module_check::explain_import(name);
    else
      std::fprintf(stderr, "%s: imports what a module may not: %s\n", module.c_str(),
                   zun::module_check::explain_import(name).c_str());
  }
  if (!pulled_in.empty())
    std::fprintf(stderr, "%s: and, likely pulled in with the above: %s\n", module.c_str(), pulled_in.c_str());

  const zun::module_check::CodeCheck checked = zun::module_check::check_code(module, bytes);
  if (!checked.error.empty()) {
    std::fprintf(stderr, "%s\n", checked.error.c_str());
    if (delete_refused)
      std::remove(module.c_str());
    return 1;
  }
  for (const auto &finding : checked.report.findings)
    std::fprintf(stderr, "%s: %s\n", module.c_str(), finding.text().c_str());
  std::printf("%s: %zu metered functions, %zu exempt, %zu faults\n", module.c_str(), checked.report.metered,
              checked.report.exempt, checked.report.findings.size() + refused.size());
  if (refused.empty() && checked.report.findings.empty()) {
    keep_verdict(bytes);
    return 0;
  }
  if (delete_refused)
    std::remove(module.c_str());
  return 1;
}
