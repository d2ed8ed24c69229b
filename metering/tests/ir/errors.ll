; The pass refuses a module whose own symbols clash with the runtime's names,
; and code it cannot meter, with an error rather than unmetered code.
; RUN: split-file %s %t
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/accumulator.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=ACCUMULATOR
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/commit.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=COMMIT
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -disable-output %t/naked.ll 2>&1 \
; RUN:   | FileCheck %s --check-prefix=NAKED

; ACCUMULATOR: error: metering: '__thread_local_fuel_used' is already defined as something other than a thread-local 64-bit integer
; COMMIT: error: metering: '__commit_tls' is already declared with another type
; NAKED: error: metering: naked function 'bare' cannot be metered

;--- accumulator.ll
@__thread_local_fuel_used = global i32 0
define void @f() {
  ret void
}

;--- commit.ll
declare i32 @__commit_tls(i32)
define void @f() {
  ret void
}

;--- naked.ll
define void @bare() naked {
  unreachable
}
