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
; A settled cycle whose rare call is not settled first, or whose exit does not
; settle, would let the call or the return read accumulators that lack the
; counted charges.
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-verify-plan \
; RUN:   -zun-metering-break-plan=settle -disable-output %s 2>&1 | FileCheck %s --check-prefix=SETTLE
; RUN: not opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-verify-plan \
; RUN:   -zun-metering-break-plan=exit -disable-output %s 2>&1 | FileCheck %s --check-prefix=EXIT
; COMMIT: metering: the plan of 'calls' breaks its invariants:
; COMMIT-NEXT: the return in block 'entry' has no commit before it
; FLUSH: metering: the plan of 'calls' breaks its invariants:
; FLUSH-NEXT: the observation point 'call' in block 'entry' is not flushed
; SETTLE: metering: the plan of 'grows_rarely' breaks its invariants:
; SETTLE-NEXT: the observation point 'call' in block 'grow' reads the accumulators while a settled cycle's counts are pending
; SETTLE-NOT: observation point
; EXIT: metering: the plan of 'grows_rarely' breaks its invariants:
; EXIT-NEXT: the observation point 'ret' in block 'exit' reads the accumulators while a settled cycle's counts are pending
; EXIT-NOT: observation point

declare void @callee()

define void @calls() {
entry:
  call void @callee()
  ret void
}

declare void @grow() cold

define void @grows_rarely(ptr %p, i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %j, %next ]
  %x = load i64, ptr %p
  %full = icmp eq i64 %x, %i
  br i1 %full, label %grow, label %next
grow:
  call void @grow()
  store i64 0, ptr %p
  br label %next
next:
  %j = add i64 %i, 1
  %more = icmp ult i64 %j, %n
  br i1 %more, label %body, label %exit
exit:
  ret void
}
