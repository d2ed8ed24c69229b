; What a profiling build changes after metering: symbols only. Each profiled
; function's body keeps its code under a local name, its symbol goes to a thunk
; in module assembly that enters the profile and jumps to the body, and the
; body's commits call commit-then-leave in the same place; landing pads are
; left as they are. The runtime itself is neither metered nor profiled.
; RUN: opt -load-pass-plugin=%plugin -passes='zun-metering<per-block>,zun-profile' -S %s | FileCheck %s

declare void @callee()
declare i32 @__gxx_personality_v0(...)

; An external function's thunk is global, an internal one's local, hidden.
; CHECK:      module asm "\09.section zun_profile_thunks,\22ax\22,@progbits"
; CHECK:      module asm "\09.globl returns"
; CHECK-NEXT: module asm "\09.type returns,@function"
; CHECK-NEXT: module asm "returns:"
; CHECK-NEXT: module asm "\09leaq [[NAME:.Lzun_profile_name.[0-9]+]](%rip), %r11"
; CHECK-NEXT: module asm "\09call __zun_profile_enter_thunk"
; CHECK-NEXT: module asm "\09jmp returns.zun_profiled"
; The name follows the fuel of the entry charge that callers make (none here).
; CHECK:      module asm "\09.section zun_profile_names,\22a\22,@progbits"
; CHECK-NEXT: module asm "\09.p2align 3"
; CHECK-NEXT: module asm "\09.quad 0"
; CHECK-NEXT: module asm "[[NAME]]:"
; CHECK-NEXT: module asm "\09.asciz \22returns\22"
; CHECK-NOT:  module asm "\09.globl cleans_up"
; CHECK:      module asm "\09.hidden cleans_up"
; CHECK:      module asm "\09jmp cleans_up.zun_profiled"
; A function of a group: its thunk goes with its body.
; CHECK:      module asm "\09.section zun_profile_thunks,\22axG\22,@progbits,inline_one,comdat"
; CHECK-NEXT: module asm "\09.p2align 4"
; CHECK-NEXT: module asm "\09.weak inline_one"
; CHECK:      @llvm.compiler.used = {{.*}}@returns.zun_profiled

; CHECK-LABEL: define internal i32 @returns.zun_profiled(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK:         notail call void @__zun_profile_commit_leave()
; CHECK-NEXT:    ret i32 %sum
define i32 @returns(i32 %x) {
entry:
  %sum = add i32 %x, 1
  ret i32 %sum
}

; CHECK-LABEL: define internal void @cleans_up.zun_profiled(
; CHECK:       pad:
; CHECK-NEXT:    %lp = landingpad
; CHECK-NEXT:      cleanup
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK:         resume
define internal void @cleans_up(ptr %slot) personality ptr @__gxx_personality_v0 {
entry:
  invoke void @callee() to label %done unwind label %pad
done:
  ret void
pad:
  %lp = landingpad { ptr, i32 } cleanup
  store i32 1, ptr %slot
  resume { ptr, i32 } %lp
}

; A call, recursion included, goes to the symbol, that is the thunk.
; CHECK-LABEL: define internal void @calls.zun_profiled(
; CHECK:         call void @cleans_up(ptr %slot)
; CHECK:         notail call void @__zun_profile_commit_leave()
; CHECK-NEXT:    musttail call void @calls(ptr %slot)
define void @calls(ptr %slot) {
  call void @cleans_up(ptr %slot)
  musttail call void @calls(ptr %slot)
  ret void
}

$inline_one = comdat any
; CHECK-LABEL: define internal i32 @inline_one.zun_profiled() comdat($inline_one)
define linkonce_odr i32 @inline_one() comdat {
  ret i32 1
}

; CHECK-LABEL: define void @__commit_tls(
; CHECK-NOT:     __zun_profile
; CHECK:         ret void
define void @__commit_tls() {
  ret void
}

; The declarations that take the symbols, and the runtime's entry in place of
; the commit, declared as the commit is.
; CHECK-DAG:   declare hidden void @cleans_up(ptr)
; CHECK-DAG:   declare dso_local i32 @returns(i32)
; CHECK-DAG:   declare hidden void @__zun_profile_commit_leave(){{$}}

