// The machine-code check of a module. Each function of the module's own code
// is decoded with LLVM's x86-64 disassembler and followed along its direct
// jumps, conditional branches and jump tables:
//  - it is metered: it commits or charges the thread's accumulators;
//  - on every path into each of its returns the last call is the commit (or
//    the commit is made inline: a constant subtracted from the budget, locked,
//    or plain where the process has one thread), and a tail jump leaves only
//    into another metered function, after the commit;
//  - it makes no system call, calls none of the host allocator's entry points
//    unless it is the memory accounting, and writes none of the runtime's
//    figures unless it is the runtime (or, for the counters, the accounting).
// Exempt: the runtime itself, the platform's start-up and teardown glue, the
// unwinder's register save and restore (it must leave every register as it
// found it), the profile runtime of a profiling module (it observes the
// metering), and functions that only trap.
#include "zun_module_check/module_check.hpp"

#include "zun_metering/metering_names.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/MC/MCAsmInfo.h"
#include "llvm/MC/MCContext.h"
#include "llvm/MC/MCDisassembler/MCDisassembler.h"
#include "llvm/MC/MCInst.h"
#include "llvm/MC/MCInstrAnalysis.h"
#include "llvm/MC/MCInstrInfo.h"
#include "llvm/MC/MCRegisterInfo.h"
#include "llvm/MC/MCSubtargetInfo.h"
#include "llvm/MC/MCTargetOptions.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Object/ELFObjectFile.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SHA256.h"
#include "llvm/TargetParser/Triple.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

extern "C" {
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86TargetMC();
void LLVMInitializeX86Disassembler();
}

namespace zun::module_check {
namespace {

using llvm::MCInst;

constexpr const char *kCommit = ZUN_METERING_COMMIT;
constexpr const char *kCheckFuel = ZUN_METERING_CHECK_FUEL;
// Check mode's comparison of a derived count with its plain counter: the
// runtime's, and called only from modules built in that mode.
constexpr const char *kCheckCount = ZUN_METERING_CHECK_COUNT;
// crti/crtn and crtbeginS/crtendS: the platform's shared-library glue.
const std::unordered_set<std::string> kGlue = {
    "_init", "_fini", "deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux", "frame_dummy"};
// libunwind's assembly that saves and restores the machine registers; its
// callers, the unwinder's C++ code, are metered.
const std::unordered_set<std::string> kUnwinderRegisters = {"__unw_getcontext", "__libunwind_Registers_x86_64_jumpto"};
const std::unordered_set<std::string> kLinkerSections = {".init", ".fini", ".plt", ".plt.got", ".plt.sec"};
// A profiling module's profile runtime and thunks, which observe the metering.
const std::unordered_set<std::string> kProfileSections = {"zun_profile_text", "zun_profile_thunks"};
const std::unordered_set<std::string> kAllocator = {"__zun_alloc", "__zun_alloc_zeroed", "__zun_realloc",
                                                    "__zun_dealloc"};
// The memory accounting, zun::memory, is the only caller of the allocator.
constexpr std::string_view kAccountingPrefix = "_ZN3zun6memory";

// A profiling module's functions commit through the profile runtime, which
// then records the return.
bool commits_in_profile(std::string_view name) { return name == "__zun_profile_commit_leave"; }

bool never_returns_external(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {"__cxa_throw",
                                                             "__cxa_rethrow",
                                                             "_Unwind_Resume",
                                                             "abort",
                                                             "exit",
                                                             "_exit",
                                                             "_Exit",
                                                             "__stack_chk_fail",
                                                             "__assert_fail",
                                                             "_ZSt9terminatev",
                                                             "__cxa_bad_cast",
                                                             "__cxa_bad_typeid",
                                                             "__cxa_pure_virtual",
                                                             "__zun_alloc_error_handler"};
  if (names.count(name) != 0)
    return true;
  // std::__throw_*: _ZSt<length>__throw_<what>
  if (name.substr(0, 3) != "_ZSt")
    return false;
  size_t at = 3;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9')
    ++at;
  return at > 3 && name.substr(at, 8) == "__throw_";
}

enum class Kind : uint8_t {
  other,
  trap,   // ud2, int3, hlt: the path ends
  filler, // nop and its forms: padding
  system, // syscall, sysenter
  interrupt,
  lea,
  load_sign_extended, // movslq: a jump table's entry
  compare_immediate,
  conditional_jump,
  subtract_memory, // sub or dec of memory: an inline commit on the budget
  xor_memory,      // the inline commit's signature part on the signature
  lock_prefix,     // decoded on its own: it locks the instruction after it
};

// The 64-bit steps by which a plain commit computes the budget's new value
// from its old one in registers: load, copy, add or subtract a constant, store.
enum class Step : uint8_t {
  none,
  load,
  store,
  copy,
  lea,
  subtract,
  add,
  decrement,
  increment,
  subtract_memory,
  decrement_memory,
  add_memory, // the budget's update in place
};

// What the x86-64 disassembler needs, made once per process.
struct Disassembler {
  std::unique_ptr<const llvm::MCRegisterInfo> registers;
  std::unique_ptr<const llvm::MCAsmInfo> asm_info;
  std::unique_ptr<const llvm::MCSubtargetInfo> subtarget;
  std::unique_ptr<const llvm::MCInstrInfo> instructions;
  std::unique_ptr<llvm::MCContext> context;
  std::unique_ptr<const llvm::MCDisassembler> disassembler;
  std::unique_ptr<const llvm::MCInstrAnalysis> analysis;
  std::vector<Kind> kinds; // by opcode
  std::vector<Step> steps; // by opcode
  unsigned fs = 0, stack_pointer = 0;
  std::string error;

  Disassembler() {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    const llvm::Triple triple("x86_64-unknown-linux-gnu");
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget(triple.str(), error);
    if (target == nullptr)
      return;
    registers.reset(target->createMCRegInfo(triple.str()));
    llvm::MCTargetOptions options;
    asm_info.reset(target->createMCAsmInfo(*registers, triple.str(), options));
    subtarget.reset(target->createMCSubtargetInfo(triple.str(), "", ""));
    instructions.reset(target->createMCInstrInfo());
    if (!registers || !asm_info || !subtarget || !instructions) {
      error = "the x86-64 disassembler is not available";
      return;
    }
    context = std::make_unique<llvm::MCContext>(triple, asm_info.get(), registers.get(), subtarget.get());
    disassembler.reset(target->createMCDisassembler(*subtarget, *context));
    analysis.reset(target->createMCInstrAnalysis(instructions.get()));
    if (!disassembler || !analysis) {
      error = "the x86-64 disassembler is not available";
      return;
    }
    for (unsigned r = 1; r < registers->getNumRegs(); ++r)
      if (std::string_view(registers->getName(r)) == "FS")
        fs = r;
      else if (std::string_view(registers->getName(r)) == "RSP")
        stack_pointer = r;
    kinds.resize(instructions->getNumOpcodes(), Kind::other);
    steps.resize(instructions->getNumOpcodes(), Step::none);
    for (unsigned op = 0; op < instructions->getNumOpcodes(); ++op) {
      const std::string_view name = instructions->getName(op);
      Kind &kind = kinds[op];
      if (name == "TRAP" || name == "INT3" || name == "HLT")
        kind = Kind::trap;
      else if (name.substr(0, 4) == "NOOP" || name == "XCHG16ar" || name == "XCHG32ar")
        kind = Kind::filler;
      else if (name == "SYSCALL" || name == "SYSENTER")
        kind = Kind::system;
      else if (name == "LOCK_PREFIX")
        kind = Kind::lock_prefix;
      else if (name == "INT")
        kind = Kind::interrupt;
      else if (name == "LEA64r")
        kind = Kind::lea;
      else if (name == "MOVSX64rm32")
        kind = Kind::load_sign_extended;
      else if (name.substr(0, 3) == "CMP" && (name.ends_with("ri") || name.ends_with("ri8") || name.ends_with("ri32")))
        kind = Kind::compare_immediate;
      else if (name == "JCC_1" || name == "JCC_2" || name == "JCC_4")
        kind = Kind::conditional_jump;
      else if ((name.substr(0, 3) == "SUB" &&
                (name.ends_with("mr") || name.ends_with("mi") || name.ends_with("mi8") || name.ends_with("mi32"))) ||
               (name.substr(0, 3) == "DEC" && name.ends_with("m")))
        kind = Kind::subtract_memory;
      else if (name.substr(0, 3) == "XOR" &&
               (name.ends_with("mr") || name.ends_with("mi") || name.ends_with("mi8") || name.ends_with("mi32")))
        kind = Kind::xor_memory;
      Step &step = steps[op];
      if (name == "MOV64rm")
        step = Step::load;
      else if (name == "MOV64mr")
        step = Step::store;
      else if (name == "MOV64rr" || name == "MOV64rr_REV")
        step = Step::copy;
      else if (name == "LEA64r")
        step = Step::lea;
      else if (name == "SUB64ri8" || name == "SUB64ri32")
        step = Step::subtract;
      else if (name == "ADD64ri8" || name == "ADD64ri32")
        step = Step::add;
      else if (name == "DEC64r")
        step = Step::decrement;
      else if (name == "INC64r")
        step = Step::increment;
      else if (name == "SUB64mi8" || name == "SUB64mi32")
        step = Step::subtract_memory;
      else if (name == "DEC64m")
        step = Step::decrement_memory;
      else if (name == "ADD64mi8" || name == "ADD64mi32")
        step = Step::add_memory;
    }
  }
};

const Disassembler &disassembler() {
  static Disassembler *made = new Disassembler; // used until the process ends
  return *made;
}

// One decoded instruction, as small as the checks allow: a module of a
// megabyte decodes to a few hundred thousand, and the memory they take costs
// the load-time check more than decoding them does.
struct Insn {
  uint64_t address = 0;
  uint64_t target_value = 0;   // of a direct call or jump, when has_target
  uint64_t memory_value = 0;   // a rip-relative operand's address, when has_memory
  uint64_t last_imm_value = 0; // a subtraction's amount, when it is a constant (has_last_imm)
  // The few operands the checks read, kept instead of the whole instruction:
  // the first operand as a register or an immediate, the second as an
  // immediate (a comparison's bound, a branch's condition), and the address's
  // base, index, scale and displacement.
  int64_t first_imm = 0, second_imm = 0;
  int64_t displacement = 0;
  uint16_t opcode = 0;
  uint16_t first_reg = 0;
  uint16_t second_reg = 0, last_reg = 0; // 0 where that operand is no register
  uint16_t base = 0, index = 0, segment = 0;
  int8_t scale = 0;
  uint8_t size = 0;
  uint8_t operands = 0;
  Kind kind = Kind::other;
  bool call : 1 = false, ret : 1 = false, branch : 1 = false, unconditional : 1 = false, indirect : 1 = false;
  bool store : 1 = false, locked : 1 = false, thread_local_access : 1 = false;
  bool first_is_reg : 1 = false, first_is_imm : 1 = false, second_is_imm : 1 = false;
  bool has_address : 1 = false, plain_displacement : 1 = false;
  bool plain_commit : 1 = false; // the budget's store of a commit made without a lock
  bool has_target : 1 = false, has_memory : 1 = false, has_last_imm : 1 = false;

  std::optional<uint64_t> target() const { return has_target ? std::optional(target_value) : std::nullopt; }
  std::optional<uint64_t> memory() const { return has_memory ? std::optional(memory_value) : std::nullopt; }
  std::optional<int64_t> last_imm() const {
    return has_last_imm ? std::optional(static_cast<int64_t>(last_imm_value)) : std::nullopt;
  }
};
static_assert(sizeof(Insn) <= 80);

struct Function {
  std::string name;
  uint64_t start = 0, end = 0, section_end = 0;
  std::string section;
  bool exempt = false;
  bool accounting = false;
  bool runtime = false;
  bool noreturn = false; // no path of it returns
  std::span<Insn> code;  // in the checker's one array of every function's code
  std::optional<std::string> undecodable;

  bool contains(uint64_t a) const { return start <= a && a < end; }
  std::optional<size_t> index_of(uint64_t a) const {
    auto it = std::lower_bound(code.begin(), code.end(), a, [](const Insn &i, uint64_t v) { return i.address < v; });
    if (it == code.end() || it->address != a)
      return std::nullopt;
    return static_cast<size_t>(it - code.begin());
  }
};

// Megabytes of instructions, written once: fresh memory costs a fault per
// page, which huge pages spare (where the system grants them on request).
void ask_for_huge_pages(const void *start, size_t size) {
  const uintptr_t page = 4096;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + size) & ~(page - 1);
  if (end > first)
    ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

bool has_lock_prefix(const uint8_t *bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = bytes[i];
    if (b == 0xF0)
      return true;
    const bool prefix = b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 || b == 0x64 ||
                        b == 0x65 || b == 0x66 || b == 0x67 || (b >= 0x40 && b <= 0x4F);
    if (!prefix)
      return false;
  }
  return false;
}

// A figure of the runtime that only its writers may store to.
struct Figure {
  std::string name;
  uint64_t start = 0, end = 0;
  bool counter = false; // the memory accounting's
};

class Checker {
public:
  Checker(const Disassembler &d, const llvm::object::ELF64LEObjectFile &elf) : d_(d), elf_(elf) {}

  std::string load();
  CodeReport run();

private:
  std::string load_sections();
  void load_imports();
  void note_figure(const std::string &name, uint64_t address, uint64_t size);
  std::string load_functions();
  void decode_functions();
  // Appends the instructions of `bytes` to code_, up to the first that does not decode.
  void decode(llvm::ArrayRef<uint8_t> bytes, uint64_t base, std::optional<std::string> &undecodable);
  std::optional<int32_t> int32_at(uint64_t address) const;
  std::string callee_name(uint64_t target) const;
  bool never_returns(uint64_t target) const;
  std::optional<std::vector<size_t>> jump_table(const Function &f, size_t index) const;
  bool same_family(unsigned a, unsigned b) const {
    return a != 0 && b != 0 && d_.registers->isSuperOrSubRegisterEq(a, b);
  }
  // Successors of an instruction and whether it leaves the function there.
  enum class Exit { none, ret, tail, metered_tail };
  Exit successors(Function &f, size_t index, std::vector<size_t> &out, bool report);
  bool may_return(Function &f);
  bool commits_inline(const Insn &i) const;
  void find_noreturn();
  void mark_plain_commits(Function &f, const std::vector<uint64_t> &entered);
  void check_returns(Function &f);
  void check_privileges(const Function &f);
  const Figure *figure_at(uint64_t address) const {
    for (const Figure &figure : figures_)
      if (figure.start <= address && address < figure.end)
        return &figure;
    return nullptr;
  }
  void check_pointer_writes(const Function &f);
  void fault(const Function &f, uint64_t address, std::string problem) {
    report_.findings.push_back({llvm::demangle(f.name), address, std::move(problem)});
  }

  const Disassembler &d_;
  const llvm::object::ELF64LEObjectFile &elf_;
  std::vector<Function> functions_;
  std::vector<Insn> code_; // every function's, one after another
  llvm::DenseMap<uint64_t, size_t> by_start_;
  llvm::DenseMap<uint64_t, std::string> plt_;                          // entry address -> imported name
  llvm::DenseMap<uint64_t, std::string> slots_;                        // GOT slot -> imported name
  llvm::DenseMap<uint64_t, uint64_t> relative_;                        // GOT slot -> address in the module
  std::vector<std::pair<uint64_t, llvm::ArrayRef<uint8_t>>> sections_; // with file bytes
  std::vector<Figure> figures_;
  std::unordered_set<uint64_t> budget_, signature_;
  CodeReport report_;
};

// Reads what the check needs from the module's file, every function decoded;
// why it cannot, or an empty text.
std::string Checker::load() {
  if (std::string why = load_sections(); !why.empty())
    return why;
  load_imports();
  if (std::string why = load_functions(); !why.empty())
    return why;
  decode_functions();
  return {};
}

// The bytes of every section the module's image holds.
std::string Checker::load_sections() {
  for (const llvm::object::SectionRef &section : elf_.sections()) {
    if (section.isVirtual() || section.getAddress() == 0)
      continue;
    auto contents = section.getContents();
    if (!contents)
      return "its sections cannot be read";
    sections_.emplace_back(section.getAddress(), llvm::arrayRefFromStringRef(*contents));
  }
  return {};
}

// The imports' PLT entries, and the GOT slots the loader fills.
void Checker::load_imports() {
  for (const llvm::object::ELFPltEntry &entry : elf_.getPltEntries()) {
    if (!entry.Symbol)
      continue;
    llvm::object::SymbolRef symbol(*entry.Symbol, &elf_);
    if (auto name = symbol.getName())
      plt_[entry.Address] = name->str();
  }
  for (const llvm::object::ELFSectionRef section : elf_.sections()) {
    auto section_name = section.getName();
    if (section.getType() != llvm::ELF::SHT_RELA || !section_name ||
        (*section_name != ".rela.dyn" && *section_name != ".rela.plt"))
      continue;
    for (const llvm::object::RelocationRef &relocation : section.relocations()) {
      // A slot the loader fills with an address inside the module.
      if (relocation.getType() == llvm::ELF::R_X86_64_RELATIVE) {
        if (auto addend = llvm::object::ELFRelocationRef(relocation).getAddend())
          relative_[relocation.getOffset()] = static_cast<uint64_t>(*addend);
        continue;
      }
      auto symbol = relocation.getSymbol();
      if (symbol == elf_.symbol_end())
        continue;
      if (auto name = symbol->getName(); name && !name->empty())
        slots_[relocation.getOffset()] = name->str();
    }
  }
}

// A global the check guards: the figures a host reads, and among them the
// budget and the signature, which only the runtime writes.
void Checker::note_figure(const std::string &name, uint64_t address, uint64_t size) {
  if (name == "__fuel_remaining" || name == "__runtime_signature" || name == ZUN_METERING_FUEL_REMAINING_HERE ||
      name == ZUN_METERING_RUNTIME_SIGNATURE_HERE)
    figures_.push_back({name, address, address + std::max<uint64_t>(size, 8), false});
  else if (name == "__curr_memory_usage" || name == "__total_memory_usage" || name == "__max_memory_usage")
    figures_.push_back({name, address, address + std::max<uint64_t>(size, 8), true});
  if (name == "__fuel_remaining" || name == ZUN_METERING_FUEL_REMAINING_HERE)
    budget_.insert(address);
  if (name == "__runtime_signature" || name == ZUN_METERING_RUNTIME_SIGNATURE_HERE)
    signature_.insert(address);
}

// Functions by their symbols; an alias names the same code.
std::string Checker::load_functions() {
  bool any_symbol = false;
  std::vector<Function> found;
  llvm::DenseMap<uint64_t, size_t> at;
  for (const llvm::object::ELFSymbolRef symbol : elf_.symbols()) {
    any_symbol = true;
    auto type = symbol.getType();
    auto name = symbol.getName();
    auto address = symbol.getAddress();
    auto section = symbol.getSection();
    if (!type || !name || !address || !section || *section == elf_.section_end())
      continue;
    if (*type != llvm::object::SymbolRef::ST_Function) {
      note_figure(name->str(), *address, symbol.getSize());
      continue;
    }
    if (!(*section)->isText())
      continue;
    auto section_name = (*section)->getName();
    const std::string sname = section_name ? section_name->str() : "";
    if (kLinkerSections.count(sname) != 0)
      continue;
    const std::string n = name->str();
    const bool exempt = n == kCommit || n == kCheckFuel || n == kCheckCount || kGlue.count(n) != 0 ||
                        kUnwinderRegisters.count(n) != 0 || kProfileSections.count(sname) != 0;
    if (auto existing = at.find(*address); existing != at.end()) {
      Function &f = found[existing->second];
      f.exempt |= exempt;
      f.runtime |= n == kCommit || n == kCheckFuel || n == kCheckCount;
      f.accounting |= std::string_view(n).substr(0, kAccountingPrefix.size()) == kAccountingPrefix;
      continue;
    }
    Function f;
    f.name = n;
    f.start = *address;
    // Hand-written assembly may give no size: it ends where the next begins.
    f.end = symbol.getSize() != 0 ? *address + symbol.getSize() : 0;
    f.section_end = (*section)->getAddress() + (*section)->getSize();
    f.section = sname;
    f.exempt = exempt;
    f.runtime = n == kCommit || n == kCheckFuel || n == kCheckCount;
    f.accounting = std::string_view(n).substr(0, kAccountingPrefix.size()) == kAccountingPrefix;
    at[f.start] = found.size();
    found.push_back(std::move(f));
  }
  if (!any_symbol)
    return "it has no symbol table, which the check reads its functions from (a module must not be stripped)";
  std::sort(found.begin(), found.end(), [](const Function &a, const Function &b) { return a.start < b.start; });
  for (size_t i = 0; i < found.size(); ++i)
    if (found[i].end == 0)
      found[i].end =
          i + 1 < found.size() && found[i + 1].start < found[i].section_end ? found[i + 1].start : found[i].section_end;
  functions_ = std::move(found);
  return {};
}

void Checker::decode_functions() {
  // Every function's code in one array, reserved once at about the usual
  // length of an instruction (and never beyond the file's code): the spans
  // are taken once it stops growing.
  uint64_t code_bytes = 0, file_bytes = 0;
  for (const auto &[base, bytes] : sections_)
    file_bytes += bytes.size();
  std::vector<std::pair<size_t, size_t>> spans(functions_.size());
  for (size_t i = 0; i < functions_.size(); ++i) {
    Function &f = functions_[i];
    by_start_[f.start] = i;
    bool placed = false;
    for (const auto &[base, bytes] : sections_)
      if (base <= f.start && f.end <= base + bytes.size()) {
        if (code_.capacity() == 0) {
          for (const Function &g : functions_)
            code_bytes += g.end - g.start;
          code_.reserve(std::min(code_bytes, file_bytes) / 3 + 16);
          ask_for_huge_pages(code_.data(), code_.capacity() * sizeof(Insn));
        }
        const size_t first = code_.size();
        decode(bytes.slice(f.start - base, f.end - f.start), f.start, f.undecodable);
        spans[i] = {first, code_.size() - first};
        placed = true;
        break;
      }
    if (!placed)
      f.undecodable = "its code lies outside the module's file";
  }
  for (size_t i = 0; i < functions_.size(); ++i)
    functions_[i].code = std::span<Insn>(code_).subspan(spans[i].first, spans[i].second);
}

void Checker::decode(llvm::ArrayRef<uint8_t> bytes, uint64_t base, std::optional<std::string> &undecodable) {
  const size_t first = code_.size();
  uint64_t offset = 0;
  MCInst inst;
  while (offset < bytes.size()) {
    Insn i;
    uint64_t size = 0;
    inst.clear();
    const auto status = d_.disassembler->getInstruction(inst, size, bytes.slice(offset), base + offset, llvm::nulls());
    if (status != llvm::MCDisassembler::Success || size == 0) {
      undecodable = "bytes at " + llvm::utohexstr(base + offset) + " do not decode as instructions";
      return;
    }
    i.address = base + offset;
    i.size = static_cast<uint8_t>(size);
    const llvm::MCInstrDesc &desc = d_.instructions->get(inst.getOpcode());
    i.kind = d_.kinds[inst.getOpcode()];
    i.operands = inst.getNumOperands();
    if (i.operands > 0) {
      const llvm::MCOperand &first = inst.getOperand(0);
      i.first_is_reg = first.isReg();
      i.first_reg = first.isReg() ? first.getReg() : 0;
      i.first_is_imm = first.isImm();
      i.first_imm = first.isImm() ? first.getImm() : 0;
    }
    if (i.operands > 1 && inst.getOperand(1).isImm()) {
      i.second_is_imm = true;
      i.second_imm = inst.getOperand(1).getImm();
    }
    if (i.operands > 1 && inst.getOperand(1).isReg())
      i.second_reg = inst.getOperand(1).getReg();
    if (i.operands > 0 && inst.getOperand(i.operands - 1).isImm()) {
      i.has_last_imm = true;
      i.last_imm_value = static_cast<uint64_t>(inst.getOperand(i.operands - 1).getImm());
    }
    if (i.operands > 0 && inst.getOperand(i.operands - 1).isReg())
      i.last_reg = inst.getOperand(i.operands - 1).getReg();
    i.opcode = inst.getOpcode();
    // The address: five operands in a row (base, scale, index, displacement, segment).
    for (unsigned o = 0; o + 4 < i.operands; ++o)
      if (inst.getOperand(o).isReg() && inst.getOperand(o + 1).isImm() && inst.getOperand(o + 2).isReg() &&
          (inst.getOperand(o + 3).isImm() || inst.getOperand(o + 3).isExpr()) && inst.getOperand(o + 4).isReg()) {
        i.has_address = true;
        i.base = inst.getOperand(o).getReg();
        i.scale = inst.getOperand(o + 1).getImm();
        i.index = inst.getOperand(o + 2).getReg();
        i.plain_displacement = inst.getOperand(o + 3).isImm();
        i.displacement = i.plain_displacement ? inst.getOperand(o + 3).getImm() : 0;
        i.segment = inst.getOperand(o + 4).getReg();
        break;
      }
    i.call = desc.isCall();
    i.ret = desc.isReturn() && !i.call;
    i.branch = desc.isBranch();
    i.unconditional = desc.isUnconditionalBranch();
    i.indirect = desc.isIndirectBranch() || (i.call && i.first_is_reg);
    i.store = desc.mayStore();
    uint64_t target = 0;
    if ((i.call || i.branch) && d_.analysis->evaluateBranch(inst, i.address, size, target))
      i.has_target = true, i.target_value = target;
    if (i.has_address)
      if (const auto memory = d_.analysis->evaluateMemoryOperandAddress(inst, d_.subtarget.get(), i.address, size))
        i.has_memory = true, i.memory_value = *memory;
    for (const llvm::MCOperand &op : inst)
      if (op.isReg() && op.getReg() == d_.fs)
        i.thread_local_access = true;
    if (i.store || i.kind == Kind::subtract_memory || i.kind == Kind::xor_memory)
      i.locked = has_lock_prefix(bytes.data() + offset, size) ||
                 (code_.size() > first && code_.back().kind == Kind::lock_prefix);
    code_.push_back(i);
    offset += size;
  }
}

std::optional<int32_t> Checker::int32_at(uint64_t address) const {
  for (const auto &[base, bytes] : sections_)
    if (base <= address && address + 4 <= base + bytes.size()) {
      int32_t value;
      std::memcpy(&value, bytes.data() + (address - base), 4);
      return value;
    }
  return std::nullopt;
}

std::string Checker::callee_name(uint64_t target) const {
  if (auto it = by_start_.find(target); it != by_start_.end())
    return functions_[it->second].name;
  if (auto it = plt_.find(target); it != plt_.end())
    return it->second;
  return {};
}

bool Checker::never_returns(uint64_t target) const {
  if (auto it = plt_.find(target); it != plt_.end())
    return never_returns_external(it->second);
  const auto callee = by_start_.find(target);
  return callee != by_start_.end() && functions_[callee->second].noreturn;
}

// Targets of `jmp *%reg` fed by LLVM's PIC jump-table sequence:
//   lea TABLE(%rip),%base ... movslq (%base,%index,4),%reg; add %base,%reg; jmp *%reg
// The lea may stand anywhere in the function (hoisted out of a loop): every
// table loaded into the base register counts, which can only add paths.
std::optional<std::vector<size_t>> Checker::jump_table(const Function &f, size_t index) const {
  const Insn &jump = f.code[index];
  if (jump.operands != 1 || !jump.first_is_reg)
    return std::nullopt;
  const unsigned target_reg = jump.first_reg;
  unsigned base = 0, index_reg = 0;
  std::optional<uint64_t> bound;
  for (size_t back = index; back-- > 0 && back + 8 > index;) {
    const Insn &load = f.code[back];
    if (load.kind != Kind::load_sign_extended || !load.has_address)
      continue;
    if (!same_family(load.first_reg, target_reg) || load.scale != 4 || !load.plain_displacement ||
        load.displacement != 0 || load.segment != 0)
      continue;
    base = load.base;
    index_reg = load.index;
    for (size_t before = back; before-- > 0 && before + 6 > back;) {
      const Insn &compare = f.code[before];
      if (compare.kind != Kind::compare_immediate)
        continue;
      // Only an unsigned range check bounds the table; an equality test (a
      // variant's "valueless" index, say) does not.
      if (compare.operands >= 2 && compare.first_is_reg && compare.second_is_imm &&
          same_family(compare.first_reg, index_reg) && before + 1 < f.code.size() &&
          f.code[before + 1].kind == Kind::conditional_jump) {
        const int64_t cc = f.code[before + 1].second_imm;
        const uint64_t limit = static_cast<uint64_t>(compare.second_imm);
        if (cc == 7) // ja
          bound = limit + 1;
        else if (cc == 3) // jae
          bound = limit;
      }
      break;
    }
    break;
  }
  if (base == 0)
    return std::nullopt;
  std::vector<uint64_t> tables;
  for (const Insn &i : f.code)
    if (i.kind == Kind::lea && i.memory() && same_family(i.first_reg, base))
      tables.push_back(*i.memory());
  std::vector<size_t> targets;
  for (uint64_t table : tables) {
    for (uint64_t entry = 0; entry < bound.value_or(4096); ++entry) {
      auto offset = int32_at(table + 4 * entry);
      if (!offset)
        break;
      const uint64_t target = table + static_cast<int64_t>(*offset);
      if (!f.contains(target)) {
        if (bound && tables.size() == 1)
          return std::nullopt; // a bounded table points outside: not understood
        break;
      }
      if (auto at = f.index_of(target))
        targets.push_back(*at);
    }
  }
  if (targets.empty())
    return std::nullopt;
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

Checker::Exit Checker::successors(Function &f, size_t index, std::vector<size_t> &out, bool report) {
  out.clear();
  const Insn &i = f.code[index];
  const bool has_next = index + 1 < f.code.size();
  if (i.ret)
    return Exit::ret;
  if (i.kind == Kind::trap)
    return Exit::none;
  if (i.call) {
    if (i.target() && never_returns(*i.target()))
      return Exit::none;
    if (has_next)
      out.push_back(index + 1);
    return Exit::none;
  }
  if (!i.branch) {
    if (has_next)
      out.push_back(index + 1);
    return Exit::none;
  }
  if (i.indirect || !i.target()) {
    auto targets = jump_table(f, index);
    if (!targets) {
      if (report)
        fault(f, i.address, "indirect jump whose targets are not known");
      return Exit::none;
    }
    out = std::move(*targets);
    return Exit::none;
  }
  if (!f.contains(*i.target())) {
    auto callee = by_start_.find(*i.target());
    if (callee == by_start_.end())
      return Exit::tail;
    const Function &c = functions_[callee->second];
    if (kLinkerSections.count(c.section) != 0 || c.runtime || kGlue.count(c.name) != 0)
      return Exit::tail;
    return Exit::metered_tail;
  }
  if (auto at = f.index_of(*i.target()))
    out.push_back(*at);
  if (!i.unconditional && has_next)
    out.push_back(index + 1);
  return Exit::none;
}

bool Checker::may_return(Function &f) {
  if (f.code.empty())
    return false;
  std::vector<bool> seen(f.code.size());
  std::vector<size_t> work{0}, next;
  seen[0] = true;
  while (!work.empty()) {
    const size_t index = work.back();
    work.pop_back();
    if (successors(f, index, next, false) != Exit::none)
      return true;
    for (size_t s : next)
      if (!seen[s]) {
        seen[s] = true;
        work.push_back(s);
      }
  }
  return false;
}

// The commit's update of the budget in place, locked or (while the process
// has one thread) plain: a positive constant taken from the whole 64-bit
// budget. A register may hold a negative amount, and a narrower subtraction
// leaves the budget's upper bytes as they were when it borrows.
bool Checker::commits_inline(const Insn &i) const {
  if (i.plain_commit)
    return true;
  if (!i.memory() || budget_.count(*i.memory()) == 0 || i.segment != 0)
    return false;
  int64_t spent = 0;
  switch (d_.steps[i.opcode]) {
  case Step::subtract_memory:
    spent = i.last_imm().value_or(0);
    break;
  case Step::decrement_memory:
    spent = 1;
    break;
  case Step::add_memory:
    spent = -i.last_imm().value_or(0); // a 32-bit immediate: no overflow
    break;
  default:
    break;
  }
  return spent > 0;
}

// The plain commit's computed form, within one straight-line stretch: the
// budget loaded into a register, positive constants taken from it in
// registers, and the result stored back whole into the budget. A stretch ends
// at a call, a branch, a return, wherever another path may enter (\p entered),
// and at a write that may reach the budget: a register that still holds the
// value loaded before it would undo that write.
void Checker::mark_plain_commits(Function &f, const std::vector<uint64_t> &entered) {
  const auto stores_budget = [&](const Insn &i) {
    return d_.steps[i.opcode] == Step::store && i.memory() && budget_.count(*i.memory()) != 0;
  };
  if (f.runtime || std::none_of(f.code.begin(), f.code.end(), stores_budget))
    return;
  std::vector<bool> leader(f.code.size());
  std::vector<size_t> next;
  for (size_t index = 0; index < f.code.size(); ++index) {
    successors(f, index, next, false);
    for (size_t s : next)
      if (s != index + 1)
        leader[s] = true;
    if (std::binary_search(entered.begin(), entered.end(), f.code[index].address))
      leader[index] = true;
  }
  // Registers that hold the loaded budget minus an amount spent.
  std::vector<std::pair<unsigned, int64_t>> held;
  const auto spent_in = [&](unsigned reg) -> std::optional<int64_t> {
    for (const auto &[r, spent] : held)
      if (reg != 0 && r == reg)
        return spent;
    return std::nullopt;
  };
  const auto kill = [&](unsigned reg) {
    std::erase_if(held, [&](const auto &entry) { return same_family(entry.first, reg); });
  };
  for (size_t index = 0; index < f.code.size(); ++index) {
    Insn &i = f.code[index];
    if (leader[index])
      held.clear();
    if (i.call || i.branch || i.ret) {
      held.clear();
      continue;
    }
    const bool plain_address = i.has_address && i.index == 0 && i.segment == 0;
    if (stores_budget(i)) {
      const auto spent = spent_in(i.last_reg);
      i.plain_commit = plain_address && spent && *spent > 0;
      held.clear();
      continue;
    }
    // A store to the stack leaves the budget alone; any other may reach it.
    if (i.store && !(plain_address && same_family(i.base, d_.stack_pointer))) {
      held.clear();
      continue;
    }
    // What the instruction leaves in its first operand, as budget minus spent.
    std::optional<int64_t> result;
    int64_t change = 0;
    switch (d_.steps[i.opcode]) {
    case Step::load:
      if (plain_address && i.memory() && budget_.count(*i.memory()) != 0)
        result = 0;
      break;
    case Step::copy:
      result = spent_in(i.second_reg);
      break;
    case Step::lea:
      if (i.index == 0 && i.segment == 0 && i.plain_displacement && (result = spent_in(i.base)) &&
          __builtin_sub_overflow(*result, i.displacement, &*result))
        result.reset();
      break;
    case Step::subtract:
    case Step::add:
    case Step::decrement:
    case Step::increment: {
      const Step step = d_.steps[i.opcode];
      change = step == Step::subtract    ? i.last_imm().value_or(0)
               : step == Step::add       ? -i.last_imm().value_or(0)
               : step == Step::decrement ? 1
                                         : -1;
      if (((step != Step::subtract && step != Step::add) || i.last_imm()) && (result = spent_in(i.first_reg)) &&
          __builtin_add_overflow(*result, change, &*result))
        result.reset();
      break;
    }
    default:
      break;
    }
    // Every register the instruction writes loses what it held.
    const llvm::MCInstrDesc &desc = d_.instructions->get(i.opcode);
    if (desc.getNumDefs() > 2) {
      held.clear();
    } else {
      if (desc.getNumDefs() >= 1 && i.first_is_reg)
        kill(i.first_reg);
      if (desc.getNumDefs() == 2)
        kill(i.second_reg);
    }
    for (const llvm::MCPhysReg reg : desc.implicit_defs())
      kill(reg);
    if (result && i.first_is_reg && desc.getNumDefs() == 1)
      held.emplace_back(i.first_reg, *result);
  }
}

// Must-analysis: committed where every path has called the commit since its
// last other call.
void Checker::check_returns(Function &f) {
  enum : uint8_t { unknown, no, yes };
  std::vector<uint8_t> state(f.code.size(), unknown);
  std::vector<size_t> work{0}, next;
  std::vector<std::pair<size_t, Exit>> exits;
  state[0] = no;
  while (!work.empty()) {
    const size_t index = work.back();
    work.pop_back();
    const Insn &i = f.code[index];
    bool committed = state[index] == yes;
    if (i.call) {
      const std::string name = i.target() ? callee_name(*i.target()) : std::string();
      // A profile hook observes the metering and leaves it as it was.
      auto callee = i.target() ? by_start_.find(*i.target()) : by_start_.end();
      const bool hook = callee != by_start_.end() && kProfileSections.count(functions_[callee->second].section) != 0;
      if (!hook || commits_in_profile(name))
        committed = name == kCommit || name == kCheckFuel || commits_in_profile(name);
    } else if (commits_inline(i)) {
      committed = true;
    }
    const Exit exit = successors(f, index, next, true);
    if (exit != Exit::none)
      exits.emplace_back(index, exit);
    for (size_t s : next) {
      const uint8_t merged = state[s] == unknown ? (committed ? yes : no) : (state[s] == yes && committed ? yes : no);
      if (merged != state[s]) {
        state[s] = merged;
        work.push_back(s);
      }
    }
  }
  std::sort(exits.begin(), exits.end());
  exits.erase(std::unique(exits.begin(), exits.end()), exits.end());
  for (const auto &[index, exit] : exits) {
    if (exit == Exit::tail)
      fault(f, f.code[index].address, "tail jump out of the module's metered code");
    else if (state[index] != yes)
      fault(f, f.code[index].address,
            std::string("a path reaches this return without calling ") + kCommit + " after its last other call");
  }
}

void Checker::check_privileges(const Function &f) {
  for (const Insn &i : f.code) {
    if (i.kind == Kind::system) {
      fault(f, i.address, "makes a system call: a module's code has no system access");
      continue;
    }
    if (i.kind == Kind::interrupt && i.operands == 1 && i.first_is_imm && i.first_imm == 0x80) {
      fault(f, i.address, "makes a system call (int 0x80): a module's code has no system access");
      continue;
    }
    if (!f.accounting) {
      std::string allocator;
      if (i.target())
        if (auto it = plt_.find(*i.target()); it != plt_.end() && kAllocator.count(it->second) != 0)
          allocator = it->second;
      if (i.memory())
        if (auto it = slots_.find(*i.memory()); it != slots_.end() && kAllocator.count(it->second) != 0)
          allocator = it->second;
      if (!allocator.empty()) {
        fault(f, i.address,
              "calls the host allocator's " + allocator +
                  " itself: only the memory accounting may, which keeps the counters");
        continue;
      }
    }
    // Locked, or plain while the process has one thread: the same fingerprint.
    const bool commits_signature = i.kind == Kind::xor_memory && i.memory() && signature_.count(*i.memory()) != 0;
    if (i.store && i.memory() && !f.runtime && !commits_inline(i) && !commits_signature)
      for (const Figure &figure : figures_)
        if (figure.start <= *i.memory() && *i.memory() < figure.end && !(figure.counter && f.accounting)) {
          fault(f, i.address, "writes " + figure.name + ", which only the metering runtime may");
          break;
        }
  }
}

// A figure's address taken into a register (lea, or a load of its GOT slot),
// then a store through that register before the block ends or the register
// changes: the write of a figure that code makes through a pointer.
void Checker::check_pointer_writes(const Function &f) {
  if (f.runtime)
    return;
  std::vector<std::pair<unsigned, const Figure *>> held;
  for (const Insn &i : f.code) {
    if (i.call || i.branch || i.ret) {
      held.clear();
      continue;
    }
    if (i.store && !commits_inline(i)) {
      const unsigned base = i.has_address ? i.base : 0;
      for (const auto &[reg, figure] : held)
        if (base != 0 && same_family(base, reg) && !(figure->counter && f.accounting)) {
          fault(f, i.address, "writes " + figure->name + " through a pointer, which only the metering runtime may");
          break;
        }
    }
    // What the instruction defines, as x86 instructions write their first operand.
    const unsigned defined = i.first_is_reg && !i.store ? i.first_reg : 0;
    if (defined == 0)
      continue;
    std::erase_if(held, [&](const auto &entry) { return same_family(entry.first, defined); });
    if (!i.memory())
      continue;
    const Figure *figure = nullptr;
    if (i.kind == Kind::lea)
      figure = figure_at(*i.memory());
    else if (auto slot = relative_.find(*i.memory()); slot != relative_.end())
      figure = figure_at(slot->second);
    else if (auto named = slots_.find(*i.memory()); named != slots_.end())
      for (const Figure &candidate : figures_)
        if (candidate.name == named->second)
          figure = &candidate;
    if (figure != nullptr)
      held.emplace_back(defined, figure);
  }
}

// Which functions never return, to a fixed point: a path ends at their call.
// Whether a function may return changes only when one it calls turns out
// never to, so only its callers are asked again.
void Checker::find_noreturn() {
  std::vector<std::vector<size_t>> callers(functions_.size());
  for (size_t caller = 0; caller < functions_.size(); ++caller)
    for (const Insn &i : functions_[caller].code)
      if (i.call && i.has_target)
        if (auto callee = by_start_.find(i.target_value); callee != by_start_.end())
          callers[callee->second].push_back(caller);
  std::vector<size_t> work(functions_.size());
  for (size_t k = 0; k < work.size(); ++k)
    work[k] = work.size() - 1 - k;
  std::vector<bool> queued(functions_.size(), true);
  while (!work.empty()) {
    const size_t k = work.back();
    work.pop_back();
    queued[k] = false;
    Function &f = functions_[k];
    if (f.undecodable || f.noreturn || may_return(f))
      continue;
    f.noreturn = true;
    for (size_t caller : callers[k])
      if (!queued[caller] && !functions_[caller].noreturn) {
        queued[caller] = true;
        work.push_back(caller);
      }
  }
}

CodeReport Checker::run() {
  find_noreturn();
  // Every address another path may enter at: direct targets, and code
  // addresses taken, by the loader's relocations or by a lea; sorted.
  std::vector<uint64_t> entered;
  entered.reserve(code_.size() / 4 + relative_.size());
  for (const auto &[slot, address] : relative_)
    entered.push_back(address);
  for (const Insn &i : code_) {
    if (i.has_target)
      entered.push_back(i.target_value);
    if (i.kind == Kind::lea && i.has_memory)
      entered.push_back(i.memory_value);
  }
  std::sort(entered.begin(), entered.end());
  entered.erase(std::unique(entered.begin(), entered.end()), entered.end());
  for (Function &f : functions_) {
    if (f.undecodable) {
      fault(f, f.start, *f.undecodable);
      continue;
    }
    mark_plain_commits(f, entered);
    check_privileges(f);
    check_pointer_writes(f);
    const bool only_traps = std::all_of(f.code.begin(), f.code.end(),
                                        [](const Insn &i) { return i.kind == Kind::trap || i.kind == Kind::filler; });
    if (f.exempt || only_traps) {
      ++report_.exempt;
      continue;
    }
    const bool metered = std::any_of(f.code.begin(), f.code.end(), [&](const Insn &i) {
      return (i.call && i.target() &&
              (callee_name(*i.target()) == kCommit || commits_in_profile(callee_name(*i.target())))) ||
             i.thread_local_access || commits_inline(i);
    });
    if (!metered) {
      fault(f, f.start, "not metered: neither commits nor charges");
      continue;
    }
    ++report_.metered;
    check_returns(f);
  }
  return std::move(report_);
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
  return llvm::toHex(llvm::SHA256::hash(llvm::arrayRefFromStringRef(llvm::StringRef(bytes.data(), bytes.size()))),
                     /*LowerCase=*/true);
}

std::string Finding::text() const {
  return function + " at 0x" + llvm::utohexstr(address, /*LowerCase=*/true) + ": " + problem;
}

CodeCheck check_code(const std::string &name, std::string_view bytes, bool any_library) {
  CodeCheck result;
  const Disassembler &d = disassembler();
  if (!d.error.empty()) {
    result.error = d.error;
    return result;
  }
  auto buffer = llvm::MemoryBufferRef(llvm::StringRef(bytes.data(), bytes.size()), name);
  auto object = llvm::object::ObjectFile::createELFObjectFile(buffer);
  if (!object) {
    llvm::consumeError(object.takeError());
    result.error = "module " + name + " is not an ELF file";
    result.not_a_module = true;
    return result;
  }
  const auto *elf = llvm::dyn_cast<llvm::object::ELF64LEObjectFile>(object->get());
  if (elf == nullptr || elf->getArch() != llvm::Triple::x86_64) {
    result.error = "module " + name + " is not an x86-64 ELF file";
    result.not_a_module = true;
    return result;
  }
  // The module interface's seven names.
  size_t interface = 0;
  for (const llvm::object::SymbolRef &symbol : elf->getDynamicSymbolIterators()) {
    auto n = symbol.getName();
    auto flags = symbol.getFlags();
    if (n && flags && !(*flags & llvm::object::SymbolRef::SF_Undefined) &&
        (*n == "entry_point" || *n == "help" || *n == "__fuel_remaining" || *n == "__runtime_signature" ||
         *n == "__curr_memory_usage" || *n == "__total_memory_usage" || *n == "__max_memory_usage"))
      ++interface;
  }
  if (interface != 7 && !any_library) {
    result.error = "module " + name + " does not export the module interface";
    result.not_a_module = true;
    return result;
  }
  Checker checker(d, *elf);
  if (std::string why = checker.load(); !why.empty()) {
    result.error = "module " + name + " cannot be checked: " + why;
    return result;
  }
  result.report = checker.run();
  return result;
}

CodeCheck check_code_file(const std::string &path, bool any_library) {
  CodeCheck result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    result.error = "cannot read module " + path + ": " + std::strerror(errno);
    if (fd >= 0)
      ::close(fd);
    return result;
  }
  // Mapped, not read: the check reads a fraction of the file (its code and
  // tables), and the page cache's pages need no copy. A file cut short under
  // the check ends it by SIGBUS, which its callers take as a refusal.
  const size_t size = static_cast<size_t>(info.st_size);
  void *mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapping_errno = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) {
    result.error = "cannot read module " + path + ": " + std::strerror(mapping_errno);
    return result;
  }
  result = check_code(path, std::string_view(static_cast<const char *>(mapped), size), any_library);
  if (mapped != nullptr)
    ::munmap(mapped, size);
  return result;
}

} // namespace zun::module_check
