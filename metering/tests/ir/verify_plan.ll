; The plan verifier (on by default only with assertions) finds every plan of
; the other IR tests sound, in both modes.
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-verify-plan -disable-output %S/pending.ll
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-verify-plan -disable-output %S/calls.ll
; RUN: opt -load-pass-plugin=%plugin -passes='zun-metering<per-block>' -zun-metering-verify-plan -disable-output %S/per_block.ll
; RUN: opt -load-pass-plugin=%plugin -passes='zun-metering<per-block>' -zun-metering-verify-plan -disable-output %S/pending.ll
; A plan broken on purpose (a return's commit or a call's flush dropped) is
; refused, naming the function and the fault.
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-verify-plan \
; RUN:   -zun-metering-break-plan=commit -disable-output %s 2>&1 | FileCheck %s --check-prefix=COMMIT
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-verify-plan \
; RUN:   -zun-metering-break-plan=flush -disable-output %s 2>&1 | FileCheck %s --check-prefix=FLUSH
; COMMIT: metering: the plan of 'calls' breaks its invariants:
; COMMIT-NEXT: the return in block 'entry' has no commit before it
; FLUSH: metering: the plan of 'calls' breaks its invariants:
; FLUSH-NEXT: the observation point 'call' in block 'entry' is not flushed

declare void @callee()

define void @calls() {
entry:
  call void @callee()
  ret void
}
