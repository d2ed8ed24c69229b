// Reading what a module's load would run from hostile bytes: small ELF images
// made here, each with one thing wrong, and a real module that has nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <string>
#include <vector>

#include "zun_host/load_time_code.hpp"

namespace {

// A shared object of one loadable segment covering the whole file at address
// 0: the ELF header, program headers, the dynamic section and its strings.
struct Image {
  std::vector<Elf64_Phdr> extra_segments;
  std::vector<Elf64_Dyn> dynamic = {{DT_NULL, {0}}};
  std::string strings = std::string(1, '\0');
  bool stack = true;
  uint32_t stack_flags = PF_R | PF_W;

  std::string bytes() const {
    std::vector<Elf64_Phdr> segments = extra_segments;
    const size_t headers = 3 + segments.size();
    const uint64_t dynamic_at = sizeof(Elf64_Ehdr) + headers * sizeof(Elf64_Phdr);
    const uint64_t strings_at = dynamic_at + (dynamic.size() + 2) * sizeof(Elf64_Dyn);
    const uint64_t size = strings_at + strings.size();
    std::vector<Elf64_Dyn> entries = {{DT_STRTAB, {strings_at}}, {DT_STRSZ, {strings.size()}}};
    entries.insert(entries.begin(), dynamic.begin(), dynamic.end() - 1);
    entries.push_back({DT_NULL, {0}});
    Elf64_Phdr load{PT_LOAD, PF_R, 0, 0, 0, size, size, 4096};
    Elf64_Phdr dyn{PT_DYNAMIC,
                   PF_R,
                   dynamic_at,
                   dynamic_at,
                   dynamic_at,
                   entries.size() * sizeof(Elf64_Dyn),
                   entries.size() * sizeof(Elf64_Dyn),
                   8};
    Elf64_Phdr gnu_stack{PT_GNU_STACK, stack_flags, 0, 0, 0, 0, 0, 16};
    segments.insert(segments.begin(), {load, dyn});
    if (stack)
      segments.push_back(gnu_stack);
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_type = ET_DYN;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<uint16_t>(segments.size());
    std::string out(reinterpret_cast<const char *>(&header), sizeof header);
    out.append(reinterpret_cast<const char *>(segments.data()), segments.size() * sizeof(Elf64_Phdr));
    out.resize(dynamic_at, '\0');
    out.append(reinterpret_cast<const char *>(entries.data()), entries.size() * sizeof(Elf64_Dyn));
    out.resize(strings_at, '\0');
    return out + strings;
  }
};

std::string written(const std::string &name, const std::string &bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string found_text(const std::string &path) {
  auto found = zun_host::load_time_code(path);
  if (!found)
    return "error: " + found.error();
  std::string text;
  for (const auto &what : *found)
    text += what + "\n";
  return text;
}

TEST(LoadTimeCode, NamesEachThingTheLoaderWouldRunOrMakeExecutable) {
  Image clean;
  Image init, arrays, empty_arrays, textrel, needs, needs_libc, no_stack, exec_stack, writable_code;
  init.dynamic.insert(init.dynamic.begin(), {DT_INIT, {0x100}});
  arrays.dynamic.insert(arrays.dynamic.begin(),
                        {{DT_INIT_ARRAYSZ, {16}}, {DT_FINI_ARRAYSZ, {8}}, {DT_PREINIT_ARRAY, {0x100}}});
  empty_arrays.dynamic.insert(empty_arrays.dynamic.begin(), {{DT_INIT_ARRAYSZ, {0}}, {DT_FINI_ARRAYSZ, {0}}});
  textrel.dynamic.insert(textrel.dynamic.begin(), {DT_FLAGS, {DF_TEXTREL}});
  needs.strings += std::string("libevil.so") + '\0';
  needs.dynamic.insert(needs.dynamic.begin(), {DT_NEEDED, {1}});
  needs_libc.strings += std::string("libc.so.6") + '\0';
  needs_libc.dynamic.insert(needs_libc.dynamic.begin(), {DT_NEEDED, {1}});
  no_stack.stack = false;
  exec_stack.stack_flags = PF_R | PF_W | PF_X;
  writable_code.extra_segments.push_back({PT_LOAD, PF_R | PF_W | PF_X, 0, 0x2000, 0x2000, 0, 16, 4096});
  const struct {
    const char *name;
    const Image &image;
    std::string expected;
  } cases[] = {
      {"clean", clean, ""},
      {"empty_arrays", empty_arrays, ""},
      {"needs_libc", needs_libc, ""},
      {"init", init, "an initialisation function (DT_INIT)"},
      {"arrays", arrays,
       "pre-initialisers (DT_PREINIT_ARRAY)|load-time initialisers (DT_INIT_ARRAY, 2 entries)|"
       "exit-time finalisers (DT_FINI_ARRAY, 1 entry)"},
      {"textrel", textrel, "text relocations (DT_TEXTREL)"},
      {"needs", needs, "a dependency on libevil.so"},
      {"no_stack", no_stack, "no PT_GNU_STACK header, which asks for an executable stack"},
      {"exec_stack", exec_stack, "an executable stack (PT_GNU_STACK)"},
      {"writable_code", writable_code, "a segment both writable and executable at 0x2000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = found_text(written(std::string("load_time_") + c.name + ".so", c.image.bytes()));
    if (c.expected.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    size_t parts = 1;
    for (size_t at = 0, bar; at <= c.expected.size(); at = bar + 1, ++parts) {
      bar = c.expected.find('|', at);
      if (bar == std::string::npos)
        bar = c.expected.size();
      EXPECT_NE(text.find(c.expected.substr(at, bar - at)), std::string::npos) << text;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), parts - 1) << text;
  }
}

TEST(LoadTimeCode, DamagedHeadersAreRefusedNotRead) {
  const std::string whole = Image{}.bytes();
  std::string past_the_end = whole;
  Elf64_Ehdr header;
  std::memcpy(&header, past_the_end.data(), sizeof header);
  header.e_phnum = 60000; // headers far past the end of the file
  std::memcpy(past_the_end.data(), &header, sizeof header);
  Image bad_string;
  bad_string.dynamic.insert(bad_string.dynamic.begin(), {DT_NEEDED, {1000}});
  const struct {
    const char *name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"not_elf", "hello\n", "not a 64-bit ELF file"},
      {"cut", whole.substr(0, sizeof(Elf64_Ehdr) + 8), "its program headers are damaged"},
      {"past_the_end", past_the_end, "its program headers are damaged"},
      {"bad_string", bad_string.bytes(), "its program headers are damaged"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = found_text(written(std::string("load_time_") + c.name + ".so", c.bytes));
    EXPECT_EQ(text.rfind("error: module ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST(LoadTimeCode, TheKitsModulesHaveNone) { EXPECT_EQ(found_text(MOLTEN_KA_PATH), ""); }

} // namespace
