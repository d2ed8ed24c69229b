; What the pass cannot meter is refused, naming the function and, with debug
; information, the line: assembly, writes of the runtime's figures, long jumps.
; Reading the budget (for pacing) and an empty asm barrier stay allowed, and
; the runtime's own unit (it defines the commit) may do all of it.
; RUN: split-file %s %t
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/asm.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=ASM
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/spin.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=SPIN
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/forge.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=FORGE
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/forge_atomic.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=FORGE_ATOMIC
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/forge_memset.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=FORGE_MEMSET
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/forge_through_slot.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=FORGE_THROUGH_SLOT
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/forge_call.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=FORGE_CALL
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/jump.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=JUMP
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/set.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=SET
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/set_signal.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=SET_SIGNAL
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/jump_signal.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=JUMP_SIGNAL
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/builtin_set.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=BUILTIN_SET
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/builtin_jump.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=BUILTIN_JUMP
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/twice.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=TWICE
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/allocator.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=ALLOCATOR
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/accounting.ll
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/allowed.ll
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/runtime.ll
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output \
; RUN:   -zun-metering-allow-unmeterable %t/forge.ll

; ASM: error: metering: refused.c: module-level assembly ('.globl f') is code the metering pass cannot see into
; SPIN: error: metering: in 'spin' (spin.c:7): inline assembly is code the metering pass cannot meter
; FORGE: error: metering: in 'forge' (forge.c:4): writes '__fuel_remaining', which only the metering runtime may
; FORGE_ATOMIC: error: metering: in 'forge_atomic': writes '__runtime_signature' atomically, which only the metering runtime may
; FORGE_MEMSET: error: metering: in 'forge_memset': writes '__max_memory_usage' with a memory function, which only the metering runtime may
; FORGE_THROUGH_SLOT: error: metering: in 'forge_through_slot': writes '__thread_local_fuel_used', which only the metering runtime may
; FORGE_CALL: error: metering: in 'forge_call': hands the address of '__fuel_remaining' to a call that may write it, which only the metering runtime may
; JUMP: error: metering: in 'jump': uses 'longjmp': a function left by a long jump, or returned to twice, skips the commit of the fuel it spent
; SET: error: metering: in 'set': uses '_setjmp': a function left by a long jump
; SET_SIGNAL: error: metering: in 'set_signal': uses 'sigsetjmp': a function left by a long jump
; JUMP_SIGNAL: error: metering: in 'jump_signal': uses 'siglongjmp': a function left by a long jump
; BUILTIN_SET: error: metering: in 'builtin_set': uses '__builtin_setjmp': a function left by a long jump
; BUILTIN_JUMP: error: metering: in 'builtin_jump': uses '__builtin_longjmp': a function left by a long jump
; TWICE: error: metering: in 'twice': uses 'vfork': a function left by a long jump, or returned to twice

;--- asm.ll
source_filename = "refused.c"
module asm ".globl f"
module asm "f: ret"

;--- spin.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define i64 @spin(i64 %n) !dbg !8 {
  %r = call i64 asm sideeffect "1: dec $0; jnz 1b", "=r,0"(i64 %n), !dbg !11
  ret i64 %r
}

!llvm.module.flags = !{!0}
!llvm.dbg.cu = !{!1}
!0 = !{i32 2, !"Debug Info Version", i32 3}
!1 = distinct !DICompileUnit(language: DW_LANG_C99, file: !2, emissionKind: LineTablesOnly)
!2 = !DIFile(filename: "refused.c", directory: "/")
!3 = !DIFile(filename: "spin.c", directory: "/")
!4 = !DIFile(filename: "forge.c", directory: "/")
!8 = distinct !DISubprogram(name: "spin", scope: !3, file: !3, line: 5, type: !9, unit: !1, spFlags: DISPFlagDefinition)
!9 = !DISubroutineType(types: !{})
!11 = !DILocation(line: 7, column: 3, scope: !8)
!12 = distinct !DISubprogram(name: "forge", scope: !4, file: !4, line: 3, type: !9, unit: !1, spFlags: DISPFlagDefinition)
!13 = !DILocation(line: 4, column: 3, scope: !12)


;--- forge.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @forge() !dbg !12 {
  store i64 4611686018427387904, ptr @__fuel_remaining, !dbg !13
  ret void
}

!llvm.module.flags = !{!0}
!llvm.dbg.cu = !{!1}
!0 = !{i32 2, !"Debug Info Version", i32 3}
!1 = distinct !DICompileUnit(language: DW_LANG_C99, file: !2, emissionKind: LineTablesOnly)
!2 = !DIFile(filename: "refused.c", directory: "/")
!3 = !DIFile(filename: "spin.c", directory: "/")
!4 = !DIFile(filename: "forge.c", directory: "/")
!8 = distinct !DISubprogram(name: "spin", scope: !3, file: !3, line: 5, type: !9, unit: !1, spFlags: DISPFlagDefinition)
!9 = !DISubroutineType(types: !{})
!11 = !DILocation(line: 7, column: 3, scope: !8)
!12 = distinct !DISubprogram(name: "forge", scope: !4, file: !4, line: 3, type: !9, unit: !1, spFlags: DISPFlagDefinition)
!13 = !DILocation(line: 4, column: 3, scope: !12)


;--- forge_atomic.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @forge_atomic() {
  atomicrmw xor ptr @__runtime_signature, i64 5 monotonic
  ret void
}

;--- forge_memset.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @forge_memset() {
  call void @llvm.memset.p0.i64(ptr @__max_memory_usage, i8 0, i64 8, i1 false)
  ret void
}

;--- forge_through_slot.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @forge_through_slot() {
  %slot = alloca ptr
  %tls = call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
  store volatile ptr %tls, ptr %slot
  %p = load volatile ptr, ptr %slot
  store i64 0, ptr %p
  ret void
}

;--- forge_call.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @forge_call() {
  call void @write_it(ptr @__fuel_remaining)
  ret void
}

;--- jump.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @jump(ptr %b) {
  call void @longjmp(ptr %b, i32 1)
  unreachable
}

;--- set.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define i32 @set(ptr %b) {
  %r = call i32 @_setjmp(ptr %b)
  ret i32 %r
}

;--- set_signal.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define i32 @set_signal(ptr %b) {
  %r = call i32 @sigsetjmp(ptr %b, i32 1)
  ret i32 %r
}

;--- jump_signal.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @jump_signal(ptr %b) {
  call void @siglongjmp(ptr %b, i32 1)
  unreachable
}

;--- builtin_set.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define i32 @builtin_set(ptr %b) {
  %r = call i32 @llvm.eh.sjlj.setjmp(ptr %b)
  ret i32 %r
}

;--- builtin_jump.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define void @builtin_jump(ptr %b) {
  call void @llvm.eh.sjlj.longjmp(ptr %b)
  unreachable
}

;--- twice.ll
source_filename = "refused.c"
@__fuel_remaining = external global i64
@__runtime_signature = external global i64
@__max_memory_usage = external global i64
@__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
declare void @write_it(ptr)
declare i32 @_setjmp(ptr) returns_twice
declare i32 @sigsetjmp(ptr, i32) returns_twice
declare void @longjmp(ptr, i32) noreturn
declare void @siglongjmp(ptr, i32) noreturn
declare i32 @vfork() returns_twice
define i32 @twice() {
  %r = call i32 @vfork()
  ret i32 %r
}

; ALLOCATOR: error: metering: in 'grab': uses the host allocator's '__zun_alloc_zeroed' itself: only the memory accounting may
;--- allocator.ll
declare ptr @__zun_alloc_zeroed(i64, i64)
define ptr @grab() {
  %p = call ptr @__zun_alloc_zeroed(i64 67108864, i64 16)
  ret ptr %p
}

;--- accounting.ll
@__curr_memory_usage = global i64 0
declare ptr @__zun_alloc(i64, i64)
define ptr @allocate(i64 %n) {
  store i64 %n, ptr @__curr_memory_usage
  %p = call ptr @__zun_alloc(i64 %n, i64 16)
  ret ptr %p
}

;--- allowed.ll
@__fuel_remaining = extern_weak global i64
%budget = type { ptr }
define i64 @pace(ptr %b) {
  store ptr @__fuel_remaining, ptr %b
  %v = load atomic i64, ptr @__fuel_remaining monotonic, align 8
  call void asm sideeffect "", "~{memory}"()
  ret i64 %v
}

;--- runtime.ll
module asm ".globl x"
@__fuel_remaining = global i64 10000
define void @__commit_tls() {
  atomicrmw sub ptr @__fuel_remaining, i64 1 monotonic
  ret void
}
